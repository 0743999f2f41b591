/*
 * Builds a small PDF in memory, numbering objects by their place in a list and closing with a
 * table of their byte offsets.
 */
#include "support/documents.h"

#include <QList>

namespace lumora::test {

QByteArray make_pdf(const QStringList& pages) {
  QList<QByteArray> objects;
  const int n = int(pages.size());
  objects.append("<< /Type /Catalog /Pages 2 0 R >>");
  QByteArray kids;
  // Objects 1 to 3 are the catalog, page tree and font, so page i is object 4 + 2i and its content
  // 5 + 2i. Two pages give "4 0 R 6 0 R".
  for (int i = 0; i < n; ++i) kids += QByteArray::number(4 + 2 * i) + " 0 R ";
  objects.append("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(n) + " >>");
  objects.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < n; ++i) {
    objects.append(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        QByteArray::number(5 + 2 * i) + " 0 R >>");
    const QByteArray content = "BT /F1 18 Tf 20 100 Td (" + pages.at(i).toLatin1() + ") Tj ET";
    objects.append("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  QByteArray pdf = "%PDF-1.4\n";
  QList<qsizetype> offsets;
  for (int i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended: the first starts at 9, right after the header line.
    offsets.append(pdf.size());
    pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects.at(i) + "\nendobj\n";
  }
  const qsizetype xref = pdf.size();
  pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
  // Entries must be exactly 20 bytes, hence the padding: 9 becomes 0000000009.
  for (qsizetype off : offsets) pdf += QByteArray::number(off).rightJustified(10, '0') + " 00000 n \n";
  pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         QByteArray::number(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace lumora::test
