#!/usr/bin/env python3
"""Writes the binary seed inputs of three fuzz targets, byte for byte the same on every run
(rerun after changing it):

  corpus/archive/       a few tiny tar archives, gzip-compressed as the model-download
                        server serves them, shaped like a base network's (a graph file at
                        the top, directories, links) and like the hostile ones that
                        extraction must refuse;
  corpus/image_header/  the smallest headers of each image format the decoder takes
                        (JPEG, PNG, GIF, BMP, WebP, JPEG XL), of ordinary and of forged
                        sizes;
  corpus/store_entry/   bottleneck store entries of the computation and image that the
                        target expects, whole, without values, and torn.
"""
import gzip
import hashlib
import io
import os
import struct
import tarfile

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def member(name, kind=tarfile.REGTYPE, content=b"", link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mtime = 0
    info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    info.linkname = link
    info.size = len(content) if kind == tarfile.REGTYPE else 0
    return info, content


def tar_bytes(members, tar_format=tarfile.GNU_FORMAT):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tar_format) as tar:
        for info, content in members:
            tar.addfile(info, io.BytesIO(content) if info.type == tarfile.REGTYPE else None)
    return raw.getvalue()


def write(target, name, data):
    os.makedirs(os.path.join(CORPUS, target), exist_ok=True)
    with open(os.path.join(CORPUS, target, name), "wb") as out:
        out.write(data)


def write_archive(name, tar, compress=True):
    write("archive", name, gzip.compress(tar, compresslevel=9, mtime=0) if compress else tar)


def archives():
    graph = member("classify_image_graph_def.pb", content=b"\x0a\x03\x0a\x01x" * 8)
    write_archive("network.tgz", tar_bytes([
        graph,
        member("imagenet_synset_to_human_label_map.txt", content=b"n01440764\ttench\n"),
        member("sub/", tarfile.DIRTYPE),
        member("sub/labels.txt", content=b"cats\ndogs\n"),
    ]))
    write_archive("inside_links.tgz", tar_bytes([
        graph,
        member("sub/", tarfile.DIRTYPE),
        member("sub/link", tarfile.SYMTYPE, link="../classify_image_graph_def.pb"),
        member("copy.pb", tarfile.LNKTYPE, link="classify_image_graph_def.pb"),
        member("dangling", tarfile.SYMTYPE, link="not/there"),
    ]))
    write_archive("dot_dot.tgz", tar_bytes([member("../outside/victim", content=b"overwritten")]))
    write_archive("absolute.tgz", tar_bytes([member("/nonexistent-mlworker-fuzz/x", content=b"x")]))
    write_archive("symlink_out.tgz", tar_bytes([
        member("out", tarfile.SYMTYPE, link="../outside"),
        member("out/victim", content=b"overwritten"),
    ]))
    write_archive("late_link.tgz", tar_bytes([
        member("a/", tarfile.DIRTYPE),
        member("a/b", tarfile.SYMTYPE, link="c/.."),
        member("a/c", tarfile.SYMTYPE, link=".."),
    ]))
    write_archive("hardlink_out.tgz", tar_bytes([member("h", tarfile.LNKTYPE, link="../outside/victim")]))
    write_archive("fifo.tgz", tar_bytes([member("pipe", tarfile.FIFOTYPE)]))
    write_archive("pax_long_name.tgz", tar_bytes([member("d/" * 60 + "graph.pb", content=b"long")], tarfile.PAX_FORMAT))
    write_archive("empty.tgz", tar_bytes([]))
    write_archive("plain.tar", tar_bytes([graph]), compress=False)


def jpeg_segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def jpeg(width, height, marker=0xC0):
    frame = jpeg_segment(marker, b"\x08" + struct.pack(">HH", height, width) + b"\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01")
    scan = jpeg_segment(0xDA, b"\x01\x01\x00\x00\x3f\x00") + b"\x12\x34\xff\x00\x56\xff\xd9"
    app0 = jpeg_segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    return b"\xff\xd8" + app0 + jpeg_segment(0xDB, b"\x01" * 65) + frame + scan


def png(width, height):
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">II", width, height) + \
        b"\x08\x02\x00\x00\x00" + struct.pack(">I", 0)


def gif(width, height, frames):
    body = b"GIF89a" + struct.pack("<HH", width, height) + b"\x80\x00\x00" + b"\xff" * 6
    body += b"\x21\xf9\x04\x00\x0a\x00\x00\x00"
    for w, h in frames:
        body += b"\x2c" + struct.pack("<HHHH", 0, 0, w, h) + b"\x00\x02\x02\x44\x01\x00"
    return body + b";"


def bmp(width, height):
    return b"BM" + struct.pack("<IIII", 70, 0, 54, 40) + struct.pack("<iiHH", width, height, 1, 24) + bytes(24)


def riff(chunks):
    return b"RIFF" + struct.pack("<I", len(chunks) + 4) + b"WEBP" + chunks


def chunk(fourcc, payload):
    return fourcc + struct.pack("<I", len(payload)) + payload + (b"\x00" if len(payload) % 2 else b"")


def images():
    write("image_header", "jpeg_baseline.jpg", jpeg(640, 480))
    write("image_header", "jpeg_progressive_forged.jpg", jpeg(12000, 12000, 0xC2))
    write("image_header", "png.png", png(96, 96))
    write("image_header", "png_forged.png", png(20000, 20000))
    write("image_header", "gif_frames.gif", gif(10, 10, [(10, 10), (300, 2)]))
    write("image_header", "bmp_top_down.bmp", bmp(64, -48))
    write("image_header", "webp_lossy.webp",
          riff(chunk(b"VP8 ", b"\x30\x01\x00\x9d\x01\x2a" + struct.pack("<HH", 64, 48) + bytes(8))))
    write("image_header", "webp_lossless.webp",
          riff(chunk(b"VP8L", b"\x2f" + struct.pack("<I", (64 - 1) | (48 - 1) << 14) + bytes(4))))
    write("image_header", "webp_animated.webp",
          riff(chunk(b"VP8X", b"\x02" + bytes(3) + (99).to_bytes(3, "little") + (99).to_bytes(3, "little")) +
               chunk(b"ANIM", bytes(6)) + chunk(b"ANMF", bytes(16) + chunk(b"VP8L", b"\x2f" + bytes(8)))))
    # Written by the reference JPEG XL encoder: a 7 x 5 still.
    write("image_header", "jxl_still.jxl",
          b"\xff\x0a\x20\x40\x10\x50\x5c\x08\x08\x02\x01\x00\x44\x00\x4b\x18\x8b\x15\xc2\x41\x01\x5e\x20\x02"
          b"\x80\x48\x00\x00\x00\x00\x00")
    write("image_header", "jxl_container.jxl", b"\x00\x00\x00\x0cJXL \x0d\x0a\x87\x0a" +
          struct.pack(">I", 8 + 12) + b"jxlc" + b"\xff\x0a\x20\x40\x10\x50\x5c\x08\x08\x02\x01\x00")


def store_entry(values):
    computation = hashlib.sha256(b"computation").digest()
    image = hashlib.sha256(b"image").digest()
    head = b"MLWBNK01" + struct.pack("<I", len(values)) + bytes(4) + computation + image
    body = head + struct.pack("<%df" % len(values), *values)
    return body + hashlib.sha256(body).digest()


def store_entries():
    write("store_entry", "whole.bin", store_entry([0.5, -1.25, 3.0e-39, float("inf")]))
    write("store_entry", "no_values.bin", store_entry([]))
    write("store_entry", "torn.bin", store_entry([1.0, 2.0, 3.0])[:100])


if __name__ == "__main__":
    archives()
    images()
    store_entries()
