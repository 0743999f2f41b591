// The PDF text reader, loaded only when a PDF is first read: poppler and the
// libraries it pulls in cost start-up time and memory in every run otherwise.
// Plain C entry points, so that the program and the module share no C++ ABI.
#include <poppler-document.h>
#include <poppler-page.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace {

char* copy_out(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

int fail(char** error, const char* why) {
  *error = copy_out(why);
  return 1;
}

}  // namespace

extern "C" {

// The text of every page, UTF-8, pages joined by "\n". Returns 0 with *text
// set, or 1 with *error set; both are freed with lumora_pdf_free.
__attribute__((visibility("default"))) int lumora_pdf_text(const char* path, char** text, char** error) {
  *text = nullptr;
  *error = nullptr;
  try {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc) return fail(error, "cannot open the PDF document");
    if (doc->is_locked()) return fail(error, "the PDF document is locked");
    std::string out;
    for (int i = 0; i < doc->pages(); ++i) {
      if (i > 0) out += '\n';
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      const poppler::byte_array bytes = page->text().to_utf8();
      std::string page_text(bytes.begin(), bytes.end());
      // Poppler ends a page with a line break and a form feed.
      while (!page_text.empty() && page_text.back() == '\f') page_text.pop_back();
      if (!page_text.empty() && page_text.back() == '\n') page_text.pop_back();
      out += page_text;
    }
    *text = copy_out(out);
    return *text ? 0 : fail(error, "out of memory");
  } catch (const std::exception& e) {
    return fail(error, e.what());
  } catch (...) {
    return fail(error, "the PDF reader failed");
  }
}

__attribute__((visibility("default"))) void lumora_pdf_free(char* p) { std::free(p); }

}  // extern "C"
