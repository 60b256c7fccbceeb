#include <gio/gio.h>

#include <string>

#include "app/external_link.h"

namespace mv {

Status openExternal(std::string_view url) {
  if (Status s = checkExternalUrl(url); !s.ok()) return s;
  std::string u(url);
  // GIO picks the default browser from the desktop's MIME associations and
  // starts it directly: the URL never passes through a shell.
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) g_clear_error(&err);
  return Status::Ok();
}

}  // namespace mv
