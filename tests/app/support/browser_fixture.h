// A test fixture with a real Browser and no server: documents are given as
// text, each at the address it pretends to have, so the origin cases need
// no shop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/binding.h"
#include "app/support/browser_loop.h"

namespace mvtest {

class BrowserFixture : public ::testing::Test {
 protected:
  // The service origin the Browser is made for.
  static constexpr const char* kService = "https://localhost:8443";

  void SetUp() override {
    mv::BrowserOptions o;
    o.title = "Store";
    o.service_origin = kService;
    auto b = mv::CreateBrowser(o);
    ASSERT_TRUE(b.ok()) << b.status().message();
    browser = std::move(*b);
  }
  void TearDown() override {
    if (browser) browser->destroy();
    pumpFor(std::chrono::milliseconds(20));
  }

  // Shows `body` as a document at `base` and waits until its scripts ran.
  void show(const std::string& body, const std::string& base = std::string(kService) + "/store") {
    ASSERT_TRUE(showBody(*browser, body, base));
  }

  std::unique_ptr<mv::Browser> browser;
};

}  // namespace mvtest
