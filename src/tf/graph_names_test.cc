#include "tf/graph_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mlworker::tf {
namespace {

TEST(GraphNames, TakenNamesGetTheFirstFreeSuffix) {
  struct Case {
    std::vector<std::string> existing;
    std::vector<std::string> requests;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // Mobilenet's input node pushes the scope of the new inputs aside.
      {{"input", "MobilenetV1/Predictions/Reshape"}, {"input", "MobilenetV1"}, {"input_1", "MobilenetV1_1"}},
      // Free names stay as they are; a second request for one is numbered.
      {{},
       {"cross_entropy", "cross_entropy", "cross_entropy"},
       {"cross_entropy", "cross_entropy_1", "cross_entropy_2"}},
      // The first free suffix, not one past the highest.
      {{"Mul", "Mul_2"}, {"Mul", "Mul"}, {"Mul_1", "Mul_3"}},
      // Names differ only in case are the same name; the request keeps its own case.
      {{"summaries/Mean"}, {"summaries/mean"}, {"summaries/mean_1"}},
      // A scope of an existing node is taken, and so is each scope above it.
      {{"train/gradients/MatMul"},
       {"train", "train/gradients", "train/gradients/MatMul_grad"},
       {"train_1", "train/gradients_1", "train/gradients/MatMul_grad"}},
      // A numbered name that is itself taken is numbered again.
      {{"x", "x_1"}, {"x_1", "x"}, {"x_1_1", "x_2"}},
      // A node below a name does not make a longer name with the same start taken.
      {{"pool_3/_reshape"}, {"pool", "pool_3_"}, {"pool", "pool_3_"}},
  };
  for (const Case& c : cases) {
    GraphNames names;
    for (const std::string& name : c.existing) names.add_existing(name);
    std::vector<std::string> results;
    for (const std::string& request : c.requests) results.push_back(names.unique(request));
    EXPECT_EQ(results, c.expected) << "with " << ::testing::PrintToString(c.existing);
  }
}

TEST(GraphNames, AUniqueNameIsTakenFromThenOn) {
  GraphNames names;
  names.add_existing("DecodeJpeg/contents");
  EXPECT_TRUE(names.taken("DecodeJpeg"));
  EXPECT_TRUE(names.taken("decodejpeg/CONTENTS"));
  EXPECT_FALSE(names.taken("DecodeJpeg/contents/x"));
  EXPECT_EQ(names.unique("DecodeJpeg"), "DecodeJpeg_1");
  EXPECT_TRUE(names.taken("DecodeJpeg_1"));
  // A scope is taken, but names no node.
  EXPECT_TRUE(names.is_node("decodejpeg/Contents"));
  EXPECT_TRUE(names.is_node("DECODEJPEG_1"));
  EXPECT_FALSE(names.is_node("DecodeJpeg"));
  EXPECT_EQ(names.unique("final_training_ops", true), "final_training_ops");
  EXPECT_TRUE(names.taken("final_training_ops"));
  EXPECT_FALSE(names.is_node("final_training_ops"));
}

TEST(NodeName, ValidNamesFollowTheLibrarysRule) {
  for (const char* name : {"final_result", "a", "9", ".hidden", "scope/node", "a-b.c_d", "x>y", "a/b>.c/d", "A/"}) {
    EXPECT_TRUE(is_valid_node_name(name)) << name;
  }
  for (const char* name : {"", "_x", "-x", "/x", "a b", "x:0", "a>", "a>_b", "a>>b", "é", "a\nb", "^a"}) {
    EXPECT_FALSE(is_valid_node_name(name)) << name;
  }
}

}  // namespace
}  // namespace mlworker::tf
