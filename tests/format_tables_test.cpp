// The tables of formats: names are matched through them, in any case and of any length, and
// each format is found by its row.
#include <gtest/gtest.h>

#include <string>

#include "convert/input_format.hpp"
#include "format/output_format.hpp"
#include "io/codec.hpp"
#include "io/compressor.hpp"

namespace {

TEST(FormatTables, CompressionsAreToldByTheirExtensionsAndMagic) {
  // Each row pairs a path with the compression its extension names and with the stem left after
  // that extension is removed.
  struct row {
    const char* path;
    const char* name;  // of the compression ("" for none)
    const char* stem;  // the path without its compression's extension
  };
  // Matching ignores case and needs a dot: "gz" stays plain while ".gz" is gzip with an empty
  // stem, and longer or fused suffixes such as ".zstd" and ".tgz" are not recognised.
  const row rows[] = {
      {"out.tra.gz", "gzip", "out.tra"},
      {"OUT.TRA.GZ", "gzip", "OUT.TRA"},
      {"a.mtx.Zst", "zstd", "a.mtx"},
      {"a.xz", "xz", "a"},
      {"b.tar.bz2", "bzip2", "b.tar"},
      {"plain.tra", "", "plain.tra"},
      {"gz", "", "gz"},
      {".gz", "gzip", ""},
      {"x.zstd", "", "x.zstd"},
      {"x.tgz", "", "x.tgz"},
  };
  // Each path is checked twice, once for the compression it names and once for the stem left after
  // its extension is cut.
  for (const row& r : rows) {
    EXPECT_STREQ(tra::name_of(tra::compression_for_name(r.path)), r.name) << r.path;
    EXPECT_EQ(tra::without_compression_extension(r.path), r.stem) << r.path;
  }
  // These checks find the compression from the leading bytes of the data, not from a name.
  EXPECT_STREQ(tra::name_of(tra::compression_of("\x1f\x8b\x08")), "gzip");
  EXPECT_STREQ(tra::name_of(tra::compression_of("\x28\xb5\x2f\xfd\x00")), "zstd");
  EXPECT_STREQ(tra::name_of(tra::compression_of("\x50\x2a\x4d\x18")), "zstd");  // skippable
  // The literal is split so the hex escape ends before the following "7", and the explicit length
  // of 10 keeps the embedded NUL and the bytes after it.
  EXPECT_STREQ(tra::name_of(tra::compression_of(std::string("\xfd"
                                                            "7zXZ\0more",
                                                            10))),
               "xz");
  EXPECT_STREQ(tra::name_of(tra::compression_of("BZh91AY")), "bzip2");
  // Text without any known magic, and empty input, count as uncompressed.
  EXPECT_EQ(tra::compression_of("STATES 3\n"), tra::uncompressed);
  EXPECT_EQ(tra::compression_of(""), tra::uncompressed);
  // Every format that can be written reads back by its own magic.
  for (const char* name : {"x.gz", "x.zst", "x.xz", "x.bz2"}) {
    // Each packed result must be recognised by its bytes as the same compression that its name
    // chose.
    const tra::compression c = tra::compression_for_name(name);
    auto packer = tra::make_compressor(c);
    if (!packer) continue;  // a build without its library
    std::string data;
    // A null return from put means success; the packed bytes are appended to data.
    ASSERT_EQ(packer->put("1 2 3\n", 6, true, data), nullptr);
    EXPECT_EQ(tra::compression_of(data), c) << name;
  }
}

TEST(FormatTables, OutputFormatsAreChosenByFormOrName) {
  using tra::output_form;
  // With as_named the extension decides, in any case; for "q.mtx.tra" the inner ".mtx" is not used
  // and the fallback form gives "explicit".
  EXPECT_STREQ(tra::output_format_for(output_form::as_named, "q.mtx", output_form::tra).name,
               "mtx");
  EXPECT_STREQ(tra::output_format_for(output_form::as_named, "Q.MtX", output_form::tra).name,
               "mtx");
  EXPECT_STREQ(
      tra::output_format_for(output_form::as_named, "q.mtx.tra", output_form::explicit_list).name,
      "explicit");
  // An explicit form ignores the name's extension.
  EXPECT_STREQ(tra::output_format_for(output_form::tra, "q.mtx", output_form::tra).name, "tra");
  EXPECT_EQ(tra::output_format_for(output_form::explicit_list, "", output_form::tra).first_state,
            0);
  const tra::header_facts facts{"in.tra", 3, 4, 4, 2, 2.5, {}};
  // The tra header spells out its counts with keywords, while the explicit header gives the same
  // two numbers bare on one line.
  EXPECT_EQ(tra::output_format_for(output_form::tra, "", output_form::tra).header(facts),
            "STATES 3\nTRANSITIONS 6\n");
  EXPECT_EQ(tra::output_format_for(output_form::explicit_list, "", output_form::tra).header(facts),
            "3 6\n");
}

TEST(FormatTables, InputFormatsAreRecognisedByTheirFirstLine) {
  auto form_of = [](std::string text, tra::input_form from = tra::input_form::detect) {
    text += std::string(64, '\0');  // the padding a reader leaves after a line
    // The line ends before the padding, so a recogniser that reads past the end meets zeros, as it
    // would in a reader's buffer.
    const tra::line l{text.data(), text.data() + text.size() - 64, false};
    return std::string(tra::input_format_for(from, l).name);
  };
  EXPECT_EQ(form_of("STATES 3"), "tra");
  // Two numbers on the first line mean the explicit format, whatever whitespace surrounds them,
  // while three mean tra.
  EXPECT_EQ(form_of("3 4"), "explicit");
  EXPECT_EQ(form_of(" 3\t4 "), "explicit");
  EXPECT_EQ(form_of("3 4 5"), "tra");
  // A form that is given outright overrides what the first line would suggest.
  EXPECT_EQ(form_of("3 4", tra::input_form::tra), "tra");
  EXPECT_EQ(form_of("STATES 3", tra::input_form::explicit_list), "explicit");
}

}  // namespace
