// The configuration keys are described in three places beside the decoder:
// docs/configuration.md, the man page and the shipped file, which says it
// lists every key. Each must name exactly the keys the decoder knows, as
// the decoder itself reports them.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/exporter/config.h"
#include "platform/flags/flags.h"
#include "platform/yaml/yaml.h"

namespace {

using Keys = std::set<std::string>;

std::string sourceFile(const std::string& path) {
  std::ifstream in(std::string(CELLWARDEN_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every key the service's decodes bind, from an empty document each.
Keys decoderKeys() {
  yaml::KeyRecorder recorder;
  exporter::Config common;
  (void)exporter::DecodeCommonConfig("", common);

  // The settings record is read from the file the config option names.
  std::string empty = ::testing::TempDir() + "config_docs_empty.yaml";
  std::ofstream(empty).close();
  static flags::Application app("cellwarden");
  static bool registered = false;
  if (!registered) exporter::RegisterOptions(app), registered = true;
  EXPECT_FALSE(app.Evaluate({"--config=" + empty}, flags::Environment{}).exitStatus);
  config::Settings settings;
  (void)exporter::Unpack(settings);
  return recorder.keys();
}

// The first cell of each table row that is one key in backticks.
Keys referenceKeys(const std::string& markdown) {
  static const std::regex row(R"(^\| `([A-Za-z_][A-Za-z_.]*)` \|)");
  Keys keys;
  std::smatch m;
  for (const std::string& line : lines(markdown))
    if (std::regex_search(line, m, row)) keys.insert(m[1]);
  return keys;
}

// The entries of the CONFIGURATION section: a line that is one bold key.
Keys manPageKeys(const std::string& scd) {
  static const std::regex entry(R"(^\*([A-Za-z_][A-Za-z_.]*)\*$)");
  Keys keys;
  bool inSection = false;
  std::smatch m;
  for (const std::string& line : lines(scd)) {
    if (line.starts_with("# ")) inSection = line == "# CONFIGURATION";
    if (inSection && std::regex_match(line, m, entry)) keys.insert(m[1]);
  }
  return keys;
}

// Keys set or commented out ("#key: value", no space after the "#"), nested
// by indentation; a key without a value opens a mapping.
Keys shippedFileKeys(const std::string& yamlText) {
  static const std::regex key(R"(^( *)#?([A-Za-z_]+):( +(.*))?$)");
  struct Open {
    std::size_t indent;
    std::string name;
  };
  std::vector<Open> open;
  Keys keys;
  std::smatch m;
  for (const std::string& line : lines(yamlText)) {
    if (!std::regex_match(line, m, key)) continue;
    std::size_t indent = m[1].length();
    while (!open.empty() && open.back().indent >= indent) open.pop_back();
    std::string path;
    for (const Open& o : open) path += o.name + ".";
    if (m[4].length() == 0) {
      open.push_back({indent, m[2]});
    } else {
      keys.insert(path + m[2].str());
    }
  }
  return keys;
}

TEST(ConfigDocs, ParsersFindNestedAndCommentedKeys) {
  EXPECT_EQ(referenceKeys("| key | default |\n|---|---|\n| `log.level` | debug |\n| `-c`, `--config` | x |\n"
                          "see `port` here\n| `port` | 8080 |\n"),
            (Keys{"log.level", "port"}));
  EXPECT_EQ(manPageKeys("# OPTIONS\n\n*insecure*\n\tx\n\n# CONFIGURATION\n\n*log.level*\n\tx *port* y\n\n"
                        "*port*\n\tx\n\n# FILES\n\n*tls_server_config*\n"),
            (Keys{"log.level", "port"}));
  EXPECT_EQ(shippedFileKeys("# Listen address: empty means any.\nlog:\n  # debug: or info\n  #level: debug\n"
                            "  log_path: /x\n#cgroups:\n  #include: []\n#port: 8080\nlisten: [\"a:1\"]\n"),
            (Keys{"log.level", "log.log_path", "cgroups.include", "port", "listen"}));
}

TEST(ConfigDocs, EveryPlaceNamesTheKeysTheDecoderKnows) {
  const Keys decoder = decoderKeys();
  ASSERT_TRUE(decoder.contains("log.level") && decoder.contains("port") && decoder.contains("insecure"));
  EXPECT_EQ(referenceKeys(sourceFile("docs/configuration.md")), decoder) << "docs/configuration.md";
  EXPECT_EQ(manPageKeys(sourceFile("docs/cellwarden.1.scd")), decoder) << "docs/cellwarden.1.scd";
  EXPECT_EQ(shippedFileKeys(sourceFile("debian/cellwarden.yaml")), decoder) << "debian/cellwarden.yaml";
}

}  // namespace
