/*
 * Makes a uniquely named folder, fills it on request with files and folders given by relative
 * path, and deletes it on destruction.
 */
#include "sysinfo/support/temp_tree.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace mv::sysinfo::testing {

namespace fs = std::filesystem;

TempTree::TempTree() {
  std::string tmpl = (fs::temp_directory_path() / "mv-sysinfo-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
}

TempTree::~TempTree() {
  // With an error code, remove_all reports failure without throwing from the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string TempTree::write(const std::string& rel, const std::string& content) {
  fs::path p = fs::path(root_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::string TempTree::mkdir(const std::string& rel) {
  fs::path p = fs::path(root_) / rel;
  fs::create_directories(p);
  return p.string();
}

}  // namespace mv::sysinfo::testing
