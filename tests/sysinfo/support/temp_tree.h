// A private temporary folder that tests fill with a fake /sys, os-release or
// pci.ids; removed with everything in it at the end.
#pragma once

#include <string>

namespace mv::sysinfo::testing {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return root_; }
  // root/rel, with the folders above it made.
  std::string write(const std::string& rel, const std::string& content);
  std::string mkdir(const std::string& rel);

 private:
  std::string root_;
};

}  // namespace mv::sysinfo::testing
