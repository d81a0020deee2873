#include "util/sha.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

TEST(Sha, KnownVectors) {
  EXPECT_EQ(sha::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha::sha384_hex("abc"),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
  auto raw = sha::sha256("abc");
  EXPECT_EQ(raw[0], 0xBA);
  EXPECT_EQ(raw[31], 0xAD);
  EXPECT_EQ(sha::to_hex(raw), sha::sha256_hex("abc"));
}

TEST(Sha, AgreesWithOpenSslTool) {
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  const std::vector<std::string> inputs = {std::string("\0\xFF\x80", 3), "a\nb\r\n", big};
  for (const auto& in : inputs) {
    for (const char* algo : {"-sha256", "-sha384"}) {
      auto r = test_support::run({"openssl", "dgst", algo, "-r"}, in);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      std::string expected = r.out.substr(0, r.out.find(' '));
      EXPECT_EQ(std::string(algo) == "-sha256" ? sha::sha256_hex(in) : sha::sha384_hex(in), expected)
          << algo << " over " << in.size() << " bytes";
    }
  }
}
