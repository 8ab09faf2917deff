// The title corpus of the parser benchmarks: the lines of a file that the build assembles
// (TOVIK_PARSE_CORPUS), without blank lines and comments.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovik::bench {

// The lines of `path` that are neither empty nor comments (#); throws when it cannot be read.
inline std::vector<std::string> read_lines(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

inline const std::vector<std::string>& corpus() {
  static const std::vector<std::string> lines = read_lines(TOVIK_PARSE_CORPUS);
  return lines;
}

}  // namespace tovik::bench
