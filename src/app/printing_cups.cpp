// The spooler on CUPS. Printers are CUPS destinations (the user's lpoptions
// default included); raw jobs go as application/vnd.cups-raw, which CUPS
// hands to the device untouched; a picture becomes a PDF with one page per
// band, at the printer's resolution, which the queue's driver rasterises.
//
// A raw queue has no driver, so a PDF sent there would reach the printer as
// bytes it prints as garbage: pictures are refused there.
#include "app/printing_cups.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>
#include <glib.h>

#include <cstdlib>
#include <memory>

namespace mv {

namespace {

// A driverless queue, as cupsd names it when it was made with "-m raw" or
// with no driver at all.
constexpr const char* kRawMakeAndModel = "Local Raw Printer";
// What a thermal receipt printer prints at, for a driver that reports no
// resolution.
constexpr int kFallbackDpi = 203;

// One destination with its capabilities; freed together. Calls go through
// CUPS's default connection: the scheduler of CUPS_SERVER or client.conf,
// which also answers for queues it made for discovered printers (the
// printer's own address is unreachable when that scheduler listens on a
// socket only).
struct Dest {
  cups_dest_t* dest = nullptr;
  http_t* const http = CUPS_HTTP_DEFAULT;
  cups_dinfo_t* info = nullptr;
  Dest() = default;
  Dest(const Dest&) = delete;
  Dest& operator=(const Dest&) = delete;
  ~Dest() {
    if (info) cupsFreeDestInfo(info);
    if (dest) cupsFreeDests(1, dest);
  }
};

std::string lastError() { return cupsLastErrorString() ? cupsLastErrorString() : ""; }

// Looks `name` up with its capabilities; false with CUPS's error set.
bool openDest(const std::string& name, Dest& d) {
  d.dest = cupsGetNamedDest(d.http, name.c_str(), nullptr);
  if (d.dest) d.info = cupsCopyDestInfo(d.http, d.dest);
  return d.info != nullptr;
}

// The destination's default media with its margins. cupsGetDestMediaDefault
// is not used: it answers US Letter whatever the queue's default is.
bool defaultMedia(Dest& d, cups_size_t* size) {
  ipp_attribute_t* m = cupsFindDestDefault(d.http, d.dest, d.info, CUPS_MEDIA);
  const char* name = m ? ippGetString(m, 0, nullptr) : nullptr;
  if (!name || !cupsGetDestMediaByName(d.http, d.dest, d.info, name, CUPS_MEDIA_FLAGS_DEFAULT, size))
    return false;
  // With a driver that also takes custom sizes, CUPS can match the named size
  // against the custom range and answer another size (a 4 × 5 in label came
  // back as 209.9 × 25.4 mm). Every media name CUPS gives says its own size,
  // to a tenth of a millimetre or so (a driver's A4 is 209.9 × 297.04 mm).
  pwg_media_t* p = pwgMediaForPWG(name);
  auto same = [p](const cups_size_t& s) {
    return std::abs(s.width - p->width) <= 100 && std::abs(s.length - p->length) <= 100;
  };
  if (p && !same(*size)) {
    cups_size_t exact;
    if (cupsGetDestMediaBySize(d.http, d.dest, d.info, p->width, p->length,
                               CUPS_MEDIA_FLAGS_DEFAULT, &exact) &&
        same(exact)) {
      *size = exact;
    } else {
      *size = cups_size_t{};
      size->width = p->width;
      size->length = p->length;
    }
  }
  return size->width > 0 && size->length > 0;
}

// The default resolution's horizontal density in dots per inch, 0 if none.
int defaultDpi(Dest& d) {
  ipp_attribute_t* r = cupsFindDestDefault(d.http, d.dest, d.info, "printer-resolution");
  if (!r || ippGetValueTag(r) != IPP_TAG_RESOLUTION) return 0;
  int y = 0;
  ipp_res_t units = IPP_RES_PER_INCH;
  int x = ippGetResolution(r, 0, &y, &units);
  return units == IPP_RES_PER_CM ? int(x * 2.54 + 0.5) : x;
}

bool isRawQueue(const cups_dest_t* dest) {
  const char* make = cupsGetOption("printer-make-and-model", dest->num_options, dest->options);
  return !make || g_ascii_strcasecmp(make, kRawMakeAndModel) == 0;
}

bool sameName(const char* a, const char* b) {
  gchar* fa = g_utf8_casefold(a, -1);
  gchar* fb = g_utf8_casefold(b, -1);
  bool same = g_strcmp0(fa, fb) == 0;
  g_free(fa);
  g_free(fb);
  return same;
}

// The job on the scheduler: started documents are finished, and a job that
// did not get all its data is cancelled, so the queue never holds a
// half-made job of ours.
class Job {
 public:
  explicit Job(Dest& d) : d_(d) {}
  ~Job() {
    if (open_) cupsFinishDestDocument(d_.http, d_.dest, d_.info);
    if (id_ > 0 && !done_) cupsCancelDestJob(d_.http, d_.dest, id_);
  }
  // Errors: CUPS's text.
  bool start(int numOptions, cups_option_t* options) {
    return cupsCreateDestJob(d_.http, d_.dest, d_.info, &id_, "Morvane", numOptions, options) ==
               IPP_STATUS_OK &&
           id_ > 0;
  }
  bool startDocument(const char* format, int numOptions, cups_option_t* options) {
    if (cupsStartDestDocument(d_.http, d_.dest, d_.info, id_, "Morvane", format, numOptions,
                              options, 1) != HTTP_STATUS_CONTINUE)
      return false;
    open_ = true;
    return true;
  }
  bool write(const std::string& bytes) {
    return cupsWriteRequestData(d_.http, bytes.data(), bytes.size()) == HTTP_STATUS_CONTINUE;
  }
  // Ends the document; true when CUPS took the whole job.
  bool finish() {
    open_ = false;
    done_ = cupsFinishDestDocument(d_.http, d_.dest, d_.info) <= IPP_STATUS_OK_EVENTS_COMPLETE;
    return done_;
  }
  // Ends an open document after a failed write, keeping the write's error.
  void abandon() {
    if (!open_) return;
    std::string err = lastError();
    open_ = false;
    cupsFinishDestDocument(d_.http, d_.dest, d_.info);
    saved_ = err;
  }
  const std::string& savedError() const { return saved_; }

 private:
  Dest& d_;
  int id_ = 0;
  bool open_ = false;
  bool done_ = false;
  std::string saved_;
};

cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// Rows [row, row + rows) of the picture as a cairo image.
Surface bandSurface(const Picture& p, int row, int rows) {
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, p.w, rows), cairo_surface_destroy);
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return s;
  cairo_surface_flush(s.get());
  unsigned char* data = cairo_image_surface_get_data(s.get());
  const int stride = cairo_image_surface_get_stride(s.get());
  for (int y = 0; y < rows; ++y) {
    auto* out = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
    const uint8_t* in = &p.rgb[(size_t(row) + y) * p.w * 3];
    for (int x = 0; x < p.w; ++x, in += 3) out[x] = uint32_t(in[0]) << 16 | in[1] << 8 | in[2];
  }
  cairo_surface_mark_dirty(s.get());
  return s;
}

// The bands as a PDF whose pages are the media, each band drawn at the top
// left of the printable area, one image pixel per device pixel.
Result<std::string> bandsPdf(const Picture& p, const std::vector<Band>& bands,
                             const cups_size_t& media, int dpi) {
  const double pt = 72.0 / 2540;  // points per hundredth of a millimetre
  std::string pdf;
  Surface doc(cairo_pdf_surface_create_for_stream(appendTo, &pdf, media.width * pt,
                                                  media.length * pt),
              cairo_surface_destroy);
  cairo_t* cr = cairo_create(doc.get());
  for (const Band& b : bands) {
    if (b.width > 0 && b.height > 0) {
      // Scaled here rather than by the rasteriser, so that a thermal head
      // gets what a screen would show at this size.
      Surface src = bandSurface(p, b.row, b.rows);
      Surface dev(cairo_image_surface_create(CAIRO_FORMAT_RGB24, b.width, b.height),
                  cairo_surface_destroy);
      // Past cairo's 32767 pixels a side the surfaces are inert: say so
      // rather than print blank pages.
      if (cairo_surface_status(src.get()) != CAIRO_STATUS_SUCCESS ||
          cairo_surface_status(dev.get()) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(cr);
        return Error(Code::kInvalid, "picture too large for the page");
      }
      cairo_t* g = cairo_create(dev.get());
      cairo_scale(g, double(b.width) / p.w, double(b.height) / b.rows);
      cairo_set_source_surface(g, src.get(), 0, 0);
      cairo_pattern_set_filter(cairo_get_source(g), CAIRO_FILTER_GOOD);
      cairo_paint(g);
      cairo_destroy(g);

      cairo_save(cr);
      cairo_translate(cr, media.left * pt, media.top * pt);
      cairo_scale(cr, 72.0 / dpi, 72.0 / dpi);
      cairo_set_source_surface(cr, dev.get(), 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
      cairo_paint(cr);
      cairo_restore(cr);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(doc.get());
  if (cairo_surface_status(doc.get()) != CAIRO_STATUS_SUCCESS)
    return Error(Code::kInternal, cairo_status_to_string(cairo_surface_status(doc.get())));
  return pdf;
}

class CupsSpooler : public Spooler {
 public:
  Result<std::vector<PrinterInfo>> listPrinters() override {
    cups_dest_t* dests = nullptr;
    const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    // No destinations and "not found" is a scheduler with no printers;
    // anything else (no scheduler, refused) is CUPS's error.
    if (n == 0 && cupsLastError() != IPP_STATUS_OK && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
      return Error(Code::kUnavailable, lastError());
    const std::string def = defaultPrinter();
    std::vector<PrinterInfo> list;
    for (int i = 0; i < n; ++i) {
      if (dests[i].instance) continue;  // lpoptions instances name no other printer
      list.push_back({dests[i].name, !def.empty() && sameName(dests[i].name, def.c_str())});
    }
    cupsFreeDests(n, dests);
    return list;
  }

  Status sendRaw(const std::string& printer, const std::string& bytes) override {
    Dest d;
    if (!openDest(printer, d))
      return Error(Code::kNotFound, printText(PrintText::kRawNotFound) + lastError());
    Job job(d);
    if (!job.start(0, nullptr) || !job.startDocument(CUPS_FORMAT_RAW, 0, nullptr))
      return Error(Code::kUnavailable, printText(PrintText::kRawCannotStart) + lastError());
    if (!job.write(bytes)) {
      job.abandon();
      return Error(Code::kIO, printText(PrintText::kRawCannotSend) + job.savedError());
    }
    if (!job.finish()) return Error(Code::kIO, printText(PrintText::kRawCannotSend) + lastError());
    return Status::Ok();
  }

  Status sendPicture(const std::string& printer, const Picture& picture) override {
    Dest d;
    if (!openDest(printer, d))
      return Error(Code::kNotFound, printText(PrintText::kImageNotFound));
    if (isRawQueue(d.dest)) return Error(Code::kInvalid, printText(PrintText::kImageRawQueue));
    cups_size_t media;
    if (!defaultMedia(d, &media))
      return Error(Code::kUnavailable, printText(PrintText::kImagePaperUnknown));
    int dpi = defaultDpi(d);
    if (dpi <= 0) dpi = kFallbackDpi;
    const int pw = devicePixels(media.width - media.left - media.right, dpi);
    const int ph = devicePixels(media.length - media.top - media.bottom, dpi);
    if (pw <= 0 || ph <= 0) return Error(Code::kUnavailable, printText(PrintText::kImagePaperUnknown));
    auto pdf = bandsPdf(picture, planBands(picture.w, picture.h, dpi, pw, ph), media, dpi);
    if (!pdf.ok()) return Error(Code::kInternal, printText(PrintText::kImageCannotStart));

    // The page is already the media at its size: the driver must not fit it.
    cups_option_t* options = nullptr;
    int n = cupsAddOption("print-scaling", "none", 0, &options);
    Job job(d);
    bool ok = job.start(n, options) && job.startDocument(CUPS_FORMAT_PDF, 0, nullptr);
    cupsFreeOptions(n, options);
    if (!ok) return Error(Code::kUnavailable, printText(PrintText::kImageCannotStart));
    if (!job.write(*pdf)) {
      job.abandon();
      return Error(Code::kIO, printText(PrintText::kImageCannotStart));
    }
    if (!job.finish()) return Error(Code::kIO, printText(PrintText::kImageCannotStart));
    return Status::Ok();
  }

  Result<PaperInfo> paperSize(const std::string& printer) override {
    Dest d;
    if (!openDest(printer, d))
      return Error(Code::kNotFound, printText(PrintText::kPaperCannotOpen));
    cups_size_t media;
    if (!defaultMedia(d, &media)) return Error(Code::kUnavailable, printText(PrintText::kPaperUnknown));
    return PaperInfo{media.width / 100.0, media.length / 100.0};
  }
};

}  // namespace

std::string defaultPrinter() {
  cups_dest_t* d = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
  if (!d) return "";
  std::string name = d->name;
  cupsFreeDests(1, d);
  return name;
}

Spooler& cupsSpooler() {
  static CupsSpooler s;
  return s;
}

}  // namespace mv
