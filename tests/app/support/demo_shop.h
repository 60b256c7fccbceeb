// The demo shop as a child process of a test: started on free ports with its
// own state folder, switched through its control port, stopped at the end.
#pragma once

#include <optional>
#include <string>

#include "offline/base/json.h"

namespace mvtest {

class DemoShop {
 public:
  // Starts devshop/run --port 0 with a fresh state folder and waits for its
  // two address lines; ok() tells whether that worked.
  DemoShop();
  ~DemoShop();
  DemoShop(const DemoShop&) = delete;
  DemoShop& operator=(const DemoShop&) = delete;

  bool ok() const { return !origin_.empty() && !control_.empty(); }
  // "https://localhost:<port>".
  const std::string& origin() const { return origin_; }
  // The demo shop's id (24 hexadecimal digits).
  const std::string& site() const { return site_; }

  // POST /mode {"mode": mode}: up, unreachable, 503, 500, hang,
  // drop_push_answer. False when the control port refused it.
  bool setMode(const std::string& mode);
  // POST /refuse {"count": n}: the next n pushed operations are refused.
  bool refuse(int n);
  // POST /live {"t": type}: one live-stream message.
  bool live(const std::string& type);
  // GET /record: everything the shop received and applied.
  std::optional<mv::Obj> record();
  // POST /reset.
  bool reset();
  // POST /update-file: `data` is served as /static/apps/<name> (every name
  // when `name` is empty); a non-empty `version` is offered to the panel.
  bool setUpdateFile(const std::string& name, const std::string& data,
                     const std::string& version = "");

  // The address that signs the browser in and opens `next` (a path).
  std::string signInUrl(const std::string& next) const;
  // The panel's register page, signed in, in `lang` ("en" or "" for fa).
  std::string panelUrl(const std::string& lang = "en") const;

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body,
                      long* status);

  int pid_ = -1;
  std::string state_;
  std::string origin_;
  std::string control_;
  std::string site_;
};

}  // namespace mvtest
