/*
 * Builds the one shared set of compiled expressions and hands out a reference to it. The first
 * call to patterns() compiles them all; later calls return the same object, so no caller pays for
 * compilation again.
 */
#include "offline/base/patterns.h"

namespace mv {

const Patterns& patterns() {
  // Values match the struct's fields by position, so keep both in the same order. The object is
  // never deleted, so references stay valid during program exit.
  static const Patterns* p = new Patterns{
      RE2("^[0-9a-f]{24}$"),
      RE2("^/api/(store/[0-9a-f]{24}(/[A-Za-z0-9/_.:%+-]*)?|me|my-shops)$"),
      RE2("^/api/store/[0-9a-f]{24}/(live|sync/|download/|upload/|backup/file|export|"
          "sales-report/export|staff(-requests)?/[^/]+/doc/|orders/[^/]+/postex/label|"
          "proformas/[^/]+/print|ai-photo|reveal-key)"),
      RE2("^/api/store/([0-9a-f]{24})(/.*)?$"),
      RE2("token|^/reveal-key|^/confirm-settings|^/trash|^/waitlist/notify|^/mcp|^/whatsapp|"
          "courier|postex|^/payment|^/custom-domain|^/verification|^/printer/test|^/backup|"
          "^/import/|^/ai-photo|^/upload/|/image$|cheque-image|^/brand-image|^/categories/icon|"
          "/doc$|^/print-jobs|^/print-station|^/print-server|^/pos-seller/login|^/sync/|"
          "^/admins|^/orders/[^/]+/refund"),
      RE2("^/(products|categories|warehouses|suppliers|orders)/[^/]+$"),
      RE2("/store-files/[A-Za-z0-9_./%-]+\\.(?:jpe?g|png|webp|gif|avif|svg)"),
      RE2("^[A-Za-z0-9_-]{8,64}$"),
      RE2("^/api/store/([0-9a-f]{24})(/[A-Za-z0-9/_-]*)?(\\?.*)?$"),
      {"_", "t", "ts", "nocache", "mvnet"},
  };
  return *p;
}

}  // namespace mv
