/*
 * Turns a built-in table of SVG line drawings into tinted icons, either as QIcon objects or as PNG
 * files for style sheets. icon() looks in a least-recently-used cache first and on a miss wraps
 * the tinted SVG in an icon engine, which draws nothing until a size is asked for. The engine then
 * keeps each pixmap it has drawn, so there are two layers of caching: icons by name, colour and
 * size, and pixmaps by side and mode. write_icon_png() bypasses both and uses the file on disk as
 * its cache. None of this takes a lock, so it belongs on the interface thread, like QPixmap
 * itself.
 */
#include "modules/look/icons.h"

#include "modules/core/directory_setup.h"

#include <QDir>
#include <QFileInfo>
#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QPixmap>
#include <QSvgRenderer>

#include <cmath>
#include <list>
#include <map>
#include <utility>

namespace lumora {

namespace {

// `body` holds only the inner shapes. The enclosing svg element comes from SVG_HEAD, and the
// closing tag is added where the document is put together.
struct IconDoc {
  const char* name;
  const char* body;
};

// Line drawings in a 24-unit frame; the shapes follow the open Feather set
// except where noted.
const IconDoc ICONS[] = {
    // Capsule, holder and stem only: no base line.
    {"mic", R"(<rect x="9" y="2" width="6" height="11" rx="3" ry="3"/><path d="M19 10v2a7 7 0 0 1-14 0v-2"/>)"
            R"(<line x1="12" y1="19" x2="12" y2="22"/>)"},
    {"mic_off",
     R"(<line x1="1" y1="1" x2="23" y2="23"/><path d="M9 9v3a3 3 0 0 0 5.12 2.12M15 9.34V4a3 3 0 0 0-5.94-.6"/>)"
     R"(<path d="M17 16.95A7 7 0 0 1 5 12v-2m14 0v2a7 7 0 0 1-.11 1.23"/><line x1="12" y1="19" x2="12" y2="22"/>)"},
    {"camera", R"(<path d="M23 19a2 2 0 0 1-2 2H3a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4l2-3h6l2 3h4a2 2 0 0 1 2 2z"/>)"
               R"(<circle cx="12" cy="13" r="4"/>)"},
    {"paperclip", R"(<path d="M21.44 11.05l-9.19 9.19a6 6 0 0 1-8.49-8.49l9.19-9.19a4 4 0 0 1 5.66 5.66l-9.2 9.19)"
                  R"(a2 2 0 0 1-2.83-2.83l8.49-8.48"/>)"},
    {"send", R"(<line x1="22" y1="2" x2="11" y2="13"/><polygon points="22 2 15 22 11 13 2 9 22 2"/>)"},
    {"settings", R"(<circle cx="12" cy="12" r="3"/>)"
                 R"(<path d="M19.4 15a1.65 1.65 0 0 0 .33 1.82l.06.06a2 2 0 0 1 0 2.83 2 2 0 0 1-2.83 0l-.06-.06)"
                 R"(a1.65 1.65 0 0 0-1.82-.33 1.65 1.65 0 0 0-1 1.51V21a2 2 0 0 1-2 2 2 2 0 0 1-2-2v-.09)"
                 R"(A1.65 1.65 0 0 0 9 19.4a1.65 1.65 0 0 0-1.82.33l-.06.06a2 2 0 0 1-2.83 0 2 2 0 0 1 0-2.83l.06-.06)"
                 R"(a1.65 1.65 0 0 0 .33-1.82 1.65 1.65 0 0 0-1.51-1H3a2 2 0 0 1-2-2 2 2 0 0 1 2-2h.09)"
                 R"(A1.65 1.65 0 0 0 4.6 9a1.65 1.65 0 0 0-.33-1.82l-.06-.06a2 2 0 0 1 0-2.83 2 2 0 0 1 2.83 0l.06.06)"
                 R"(a1.65 1.65 0 0 0 1.82.33H9a1.65 1.65 0 0 0 1-1.51V3a2 2 0 0 1 2-2 2 2 0 0 1 2 2v.09)"
                 R"(a1.65 1.65 0 0 0 1 1.51 1.65 1.65 0 0 0 1.82-.33l.06-.06a2 2 0 0 1 2.83 0 2 2 0 0 1 0 2.83l-.06.06)"
                 R"(a1.65 1.65 0 0 0-.33 1.82V9a1.65 1.65 0 0 0 1.51 1H21a2 2 0 0 1 2 2 2 2 0 0 1-2 2h-.09)"
                 R"(a1.65 1.65 0 0 0-1.51 1z"/>)"},
    // Page, fold and two text lines (no short first line).
    {"file_text", R"(<path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z"/>)"
                  R"(<polyline points="14 2 14 8 20 8"/><line x1="16" y1="13" x2="8" y2="13"/>)"
                  R"(<line x1="16" y1="17" x2="8" y2="17"/>)"},
    {"eye", R"(<path d="M1 12s4-8 11-8 11 8 11 8-4 8-11 8-11-8-11-8z"/><circle cx="12" cy="12" r="3"/>)"},
    {"eye_off",
     R"(<path d="M17.94 17.94A10.07 10.07 0 0 1 12 20c-7 0-11-8-11-8a18.45 18.45 0 0 1 5.06-5.94)"
     R"(M9.9 4.24A9.12 9.12 0 0 1 12 4c7 0 11 8 11 8a18.5 18.5 0 0 1-2.16 3.19m-6.72-1.07a3 3 0 1 1-4.24-4.24"/>)"
     R"(<line x1="1" y1="1" x2="23" y2="23"/>)"},
    {"power", R"(<path d="M18.36 6.64a9 9 0 1 1-12.73 0"/><line x1="12" y1="2" x2="12" y2="12"/>)"},
    {"x", R"(<line x1="18" y1="6" x2="6" y2="18"/><line x1="6" y1="6" x2="18" y2="18"/>)"},
    {"minus", R"(<line x1="5" y1="12" x2="19" y2="12"/>)"},
    {"play", R"(<polygon points="5 3 19 12 5 21 5 3"/>)"},
    // Smaller than the usual square, so it balances the round buttons it sits in.
    {"stop", R"(<rect x="5" y="5" width="14" height="14" rx="2" ry="2"/>)"},
    {"image", R"(<rect x="3" y="3" width="18" height="18" rx="2" ry="2"/><circle cx="8.5" cy="8.5" r="1.5"/>)"
              R"(<polyline points="21 15 16 10 5 21"/>)"},
    {"plus", R"(<line x1="12" y1="5" x2="12" y2="19"/><line x1="5" y1="12" x2="19" y2="12"/>)"},
    {"edit", R"(<path d="M12 20h9"/><path d="M16.5 3.5a2.121 2.121 0 0 1 3 3L7 19l-4 1 1-4L16.5 3.5z"/>)"},
    {"refresh", R"(<polyline points="1 4 1 10 7 10"/><polyline points="23 20 23 14 17 14"/>)"
                R"(<path d="M20.49 9A9 9 0 0 0 5.64 5.64L1 10m22 4l-4.64 4.36A9 9 0 0 1 3.51 15"/>)"},
    {"copy", R"(<rect x="9" y="9" width="13" height="13" rx="2" ry="2"/>)"
             R"(<path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1"/>)"},
    {"check", R"(<polyline points="20 6 9 17 4 12"/>)"},
    {"chevron_down", R"(<polyline points="6 9 12 15 18 9"/>)"},
};

// Stroke, width and line ends are set once here and inherited by the shapes. "currentColor" is the
// placeholder that tinted_svg() replaces.
const char* SVG_HEAD =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" )"
    R"(stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)";

// Names must match exactly, including case. The pointer refers to the static table, so it stays
// valid.
const IconDoc* find_icon(const QString& name) {
  if (name.isEmpty()) return nullptr;
  for (const IconDoc& doc : ICONS) {
    if (name == QLatin1String(doc.name)) return &doc;
  }
  return nullptr;
}

QPixmap render_pixmap(const QByteArray& svg, int size, qreal dpr) {
  // Rounded up so that no part of a pixel is lost: size 18 at density 1.25 is 22.5 and gives 23
  // pixels.
  const int side = static_cast<int>(std::ceil(size * dpr));
  QPixmap pm(side, side);
  // A new QPixmap has undefined content, so it must be cleared before the lines are drawn over it.
  pm.fill(Qt::transparent);
  QSvgRenderer renderer(svg);
  QPainter painter(&pm);
  painter.setRenderHint(QPainter::Antialiasing, true);
  renderer.render(&painter, QRectF(0, 0, side, side));
  painter.end();
  // Set only after drawing. Set earlier, it would make the painter scale its coordinates, and a
  // side already counted in device pixels would be enlarged again.
  pm.setDevicePixelRatio(dpr);
  return pm;
}

QByteArray tinted_svg(const IconDoc& doc, const QString& color) {
  QString text = QLatin1String(SVG_HEAD) + QLatin1String(doc.body) + QStringLiteral("</svg>");
  // The colour goes into the markup as it stands, so it must be a form that is valid in an SVG
  // attribute.
  text.replace(QStringLiteral("currentColor"), color);
  return text.trimmed().toUtf8();
}

// An icon drawn from its SVG only when a size of it is first asked for, so
// building a window costs no drawing and a normal screen never pays for the
// high-density version.
class TintedSvgEngine : public QIconEngine {
 public:
  TintedSvgEngine(QByteArray svg, int size) : svg_(std::move(svg)), size_(size) {}

  // QIcon calls this when a shared icon has to detach. The copy takes the drawn pixmaps along, and
  // their data is shared.
  QIconEngine* clone() const override { return new TintedSvgEngine(*this); }
  QString key() const override { return QStringLiteral("lumora_tinted_svg"); }

  // Never larger than the icon's own size: an 18-pixel icon stays 18x18 in 40x40 and shrinks to
  // 14x14 in 14x20.
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const QSize own(size_, size_);
    return own.width() <= size.width() && own.height() <= size.height() ? own : own.scaled(size, Qt::KeepAspectRatio);
  }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {QSize(size_, size_)}; }

  // `size` is in device pixels.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    // The frame is square, so the shorter side decides. Unlike actualSize(), this may exceed
    // size_, as high-density drawing needs.
    const int side = std::min(size.width(), size.height());
    if (side <= 0) return QPixmap();
    const bool plain = mode == QIcon::Normal || mode == QIcon::Active;
    // Normal and Active look the same and share one entry, so a hovered button causes no second
    // drawing.
    const auto key = std::make_pair(side, plain ? QIcon::Normal : mode);
    if (auto it = drawn_.find(key); it != drawn_.end()) return it->second;
    // Other modes start from the Normal pixmap of the same side. The inner call is plain, so the
    // recursion is one level deep, and it caches that pixmap as well.
    QPixmap pm = plain ? render_pixmap(svg_, side, 1.0) : pixmap(QSize(side, side), QIcon::Normal, QIcon::Off);
    if (!plain) {
      // As Qt derives the disabled and selected looks of any icon.
      QStyleOption option;
      option.palette = QGuiApplication::palette();
      if (QStyle* style = QApplication::style()) pm = style->generatedIconPixmap(mode, pm, &option);
    }
    drawn_.emplace(key, pm);
    return pm;
  }

  // Centres the icon in `rect`. For an 18-pixel icon in a 40x30 rect at density 2, it fetches a
  // 36x36 pixmap and draws it 18x18 at offset 11, 6.
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QSize logical = actualSize(rect.size(), mode, state);
    QPixmap pm = pixmap(logical * dpr, mode, state);
    // Changes only the local copy, which detaches. The pixmap in drawn_ keeps its ratio of 1.
    pm.setDevicePixelRatio(dpr);
    const QRect target(QPoint(rect.x() + (rect.width() - logical.width()) / 2,
                              rect.y() + (rect.height() - logical.height()) / 2),
                       logical);
    painter->drawPixmap(target, pm);
  }

 private:
  QByteArray svg_;
  int size_;
  std::map<std::pair<int, QIcon::Mode>, QPixmap> drawn_;
};

// Least-recently-used cache of drawn icons.
class IconCache {
 public:
  using Key = std::tuple<QString, QString, int>;
  // Counts icons, not bytes.
  static constexpr std::size_t CAPACITY = 128;

  QIcon* find(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Moves the node to the front without copying it. Iterators to list nodes survive a splice, so
    // index_ needs no update.
    order_.splice(order_.begin(), order_, it->second);
    // The pointer is good only until a later put() evicts the entry, so callers should copy the
    // icon at once, as icon() does.
    return &it->second->second;
  }

  // Expects a key that find() has just missed, so that each key has one list node and one index
  // entry.
  void put(const Key& key, const QIcon& value) {
    order_.emplace_front(key, value);
    index_[key] = order_.begin();
    while (order_.size() > CAPACITY) {
      // The index entry goes first, because its key is read from the node that pop_back()
      // destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  std::list<std::pair<Key, QIcon>> order_;
  std::map<Key, std::list<std::pair<Key, QIcon>>::iterator> index_;
};

IconCache& cache() {
  static IconCache c;
  return c;
}

}  // namespace

QIcon icon(const QString& name, const QString& color, int size) {
  const IconDoc* doc = find_icon(name);
  // Refused before the cache is touched, so bad requests never take up a slot.
  if (!doc || size <= 0) return QIcon();
  // The colour is compared as text, so "#fff" and "#ffffff" make two entries.
  const IconCache::Key key{name, color, size};
  if (QIcon* hit = cache().find(key)) return *hit;

  // Drawn at each density it is shown at, so lines stay sharp on high-density screens.
  const QIcon result(new TintedSvgEngine(tinted_svg(*doc, color), size));
  // QIcon owns the engine, and copies share it. A pixmap drawn through one copy is therefore ready
  // for the others.
  cache().put(key, result);
  return result;
}

QString write_icon_png(const QString& name, const QString& color, int size) {
  const QString dir = TEMP_PATH();
  // Saving a pixmap does not create folders, so the folder must exist first.
  QDir().mkpath(dir);
  // This copy serves the file name only, and drawing still uses `color` with its "#". Name "x",
  // colour "#9aa3b8" and size 14 give "qss_x_9aa3b8_14.png".
  QString colour = color;
  while (colour.startsWith(QLatin1Char('#'))) colour.remove(0, 1);
  if (colour.isEmpty()) colour = QStringLiteral("default");
  const QString file_name = QStringLiteral("qss_%1_%2_%3.png").arg(name, colour).arg(size);
  const QString path = QFileInfo(join_path(dir, file_name)).absoluteFilePath();
  // Only the name is checked, not the content. After a change to a drawing, an old file with the
  // same name is still used.
  if (!QFileInfo::exists(path)) {
    const IconDoc* doc = find_icon(name);
    // An unknown name leaves no file behind; the sheet then shows no image.
    if (doc && size > 0) render_pixmap(tinted_svg(*doc, color), size, 1.0).save(path, "PNG");
  }
  QString out = path;
  // A backslash starts an escape in a style sheet, so Windows separators would break the url(...).
  out.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return out;
}

QStringList icon_names() {
  QStringList names;
  for (const IconDoc& doc : ICONS) names << QLatin1String(doc.name);
  return names;
}

QString icon_svg(const QString& name) {
  const IconDoc* doc = find_icon(name);
  if (!doc) return QString();
  return QLatin1String(SVG_HEAD) + QLatin1String(doc->body) + QStringLiteral("</svg>");
}

}  // namespace lumora
