// The ceilings on what the worker takes in from outside, in one place. Each is far above
// anything a real library or a real base network needs, and low enough that a hostile
// or broken input ends in a clear failure instead of the out-of-memory killer or a full
// disk. The README lists them; functions that enforce one take it as a parameter
// (defaulting to the constant here) so that tests can use small ones.
#pragma once

#include <cstdint>

namespace mlworker {

// Pixels of an image the worker decodes, all frames of an animation together. Decoding
// costs about 15 bytes a pixel (8-bit channels, then 32-bit floats), so the ceiling keeps
// one image under about 1.5 GB. The worker asks the host for each image's SMALL size; even
// a photo at a camera's full resolution rarely comes near (a full-frame sensor of 61
// megapixels), while a 20000 x 20000 PNG or a forged 12000 x 12000 JPEG header does not
// pass.
inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;

// Bytes of one image body. A JPEG at the pixel ceiling is well under 100 MB even at the
// highest quality; nothing a library serves at SMALL size comes near.
inline constexpr std::uint64_t kMaxImageBodyBytes = std::uint64_t{256} << 20;  // 256 MiB

// Bytes of a base-network archive. The largest real one, Inception v3, is about 89 MB.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{1} << 30;  // 1 GiB

// Bytes an archive may expand to, all members together. The real networks expand to at
// most about 100 MB; twice the archive ceiling lets any archive the download admits
// extract, as graph weights barely compress.
inline constexpr std::uint64_t kMaxExtractedBytes = std::uint64_t{2} << 30;  // 2 GiB

// Members of an archive. The real ones hold fewer than ten.
inline constexpr std::uint64_t kMaxArchiveMembers = 10'000;

// Bytes of a graph file read, a user model's or a base network's; the retrain job
// refuses at its start to train a model whose frozen graph would pass it. Protobuf
// refuses a message of 2 GiB or more anyway; the largest network of the catalogue,
// Inception v3, freezes to under 100 MB, and a file is held in memory two or three times
// over while it is parsed and imported.
inline constexpr std::uint64_t kMaxGraphFileBytes = std::uint64_t{1} << 30;  // 1 GiB

// Labels of a retrain run (members of the request's `sets`). The final layer's weights
// are bottleneck size x labels 32-bit floats, 781 MiB at this ceiling on Inception v3
// (2048 values), and training holds a few copies of them; a real library labels its
// images with hundreds or thousands of names.
inline constexpr std::uint64_t kMaxLabels = 100'000;

// Images of a retrain run: the identifier lists of all its sets together, an image
// listed under two labels counting twice. Each costs a few hundred bytes of lists and
// tables in memory and a bottleneck file of about 20 KB in the run's work directory;
// a real library's labelled images are in the tens of thousands.
inline constexpr std::uint64_t kMaxImages = 1'000'000;

// Values of a retrain run's training batch, rows x (bottleneck size + labels): the batch
// is held whole, as one step trains on it. 2^26 32-bit floats are 256 MiB a copy; the
// step holds the batch twice (drawn and fed) and a dozen rows x labels tensors of the
// layer's forward and backward pass. The default 100 rows take 10 million at the label
// ceiling; every training entry of 30 000 images fits on a bottleneck of 2048.
inline constexpr std::uint64_t kMaxTrainingBatchValues = std::uint64_t{1} << 26;

}  // namespace mlworker
