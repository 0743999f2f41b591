// lumora-iconpng: rasterises an SVG into a square PNG, so the installed
// application icons are drawn from the one SVG at build time.
//   lumora-iconpng IN.svg SIZE OUT.png
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  bool size_ok = false;
  const int size = args.size() == 4 ? args.at(2).toInt(&size_ok) : 0;
  if (!size_ok || size <= 0) {
    std::fprintf(stderr, "usage: lumora-iconpng IN.svg SIZE OUT.png\n");
    return 2;
  }
  QSvgRenderer renderer(args.at(1));
  if (!renderer.isValid()) {
    std::fprintf(stderr, "lumora-iconpng: cannot read %s\n", qPrintable(args.at(1)));
    return 1;
  }
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  renderer.render(&painter, QRectF(0, 0, size, size));
  painter.end();
  if (!image.save(args.at(3), "PNG")) {
    std::fprintf(stderr, "lumora-iconpng: cannot write %s\n", qPrintable(args.at(3)));
    return 1;
  }
  return 0;
}
