// Draws the download window's pictures and the program icon at build time,
// so that no binary artwork is kept with the sources.
//   makeart OUTDIR

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>
#include <QtEndian>

#include <cstdio>

namespace {

// Paints the 501×159 background: a rounded panel with a diagonal dark-blue gradient, three
// translucent hills clipped to the panel, a warm radial glow near the upper right, and a thin
// light outline.
QImage background()
{
    QImage img(501, 159, QImage::Format_ARGB32_Premultiplied);
    // The image is filled transparent, so pixels outside the rounded corners stay clear.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 501, 159);
    g.setColorAt(0.0, QColor(28, 44, 72));
    g.setColorAt(1.0, QColor(12, 18, 30));
    QPainterPath panel;
    // The half-pixel offset centres the 1-pixel outline drawn later on pixel rows, so it stays
    // sharp.
    panel.addRoundedRect(QRectF(0.5, 0.5, 500, 158), 10, 10);
    p.fillPath(panel, g);
    // A few soft hills across the lower part.
    p.setClipPath(panel);
    for (int i = 0; i < 3; ++i) {
        QPainterPath hill;
        hill.moveTo(0, 159);
        // Each pass moves the control points and raises the right end lower down (y 95, 115, 135)
        // and lightens the colour; alpha 40 lets the hills show through each other.
        hill.cubicTo(120 + 60 * i, 80 + 15 * i, 300 - 40 * i, 150, 501, 95 + 20 * i);
        hill.lineTo(501, 159);
        hill.closeSubpath();
        p.fillPath(hill, QColor(60 + 20 * i, 110 + 15 * i, 170, 40));
    }
    QRadialGradient glow(420, 30, 90);
    glow.setColorAt(0.0, QColor(255, 200, 120, 90));
    glow.setColorAt(1.0, QColor(255, 200, 120, 0));
    // The glow covers the whole image rect, but the panel clip still limits it to the rounded
    // shape; clipping is turned off afterwards so the outline stroke is not cut.
    p.fillRect(img.rect(), glow);
    p.setClipping(false);
    p.setPen(QPen(QColor(120, 160, 220, 120), 1));
    p.drawPath(panel);
    return img;
}

// One 88×50 button state: a 75×29 rounded face with a vertical gradient from top to bottom,
// outlined in translucent white, inside a transparent margin.
QImage button(const QColor& top, const QColor& bottom)
{
    QImage img(88, 50, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The gradient spans y 10 to 40, the face's vertical extent, so its end colours land on the
    // face's edges.
    QLinearGradient g(0, 10, 0, 40);
    g.setColorAt(0.0, top);
    g.setColorAt(1.0, bottom);
    QPainterPath r;
    r.addRoundedRect(QRectF(6.5, 10.5, 75, 29), 6, 6);
    p.fillPath(r, g);
    p.setPen(QPen(QColor(255, 255, 255, 70), 1));
    p.drawPath(r);
    return img;
}

QImage icon(int size)
{
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawing happens in 256-unit coordinates scaled to size, so every size has the same shape; at
    // 16 pixels the scale is 16/256 = 0.0625.
    p.scale(size / 256.0, size / 256.0);
    QLinearGradient g(0, 0, 256, 256);
    g.setColorAt(0.0, QColor(58, 130, 220));
    g.setColorAt(1.0, QColor(20, 50, 110));
    QPainterPath bg;
    bg.addRoundedRect(QRectF(8, 8, 240, 240), 48, 48);
    p.fillPath(bg, g);
    // A downward arrow over a tray: "get the update".
    QPainterPath arrow;
    arrow.moveTo(108, 48);
    arrow.lineTo(148, 48);
    arrow.lineTo(148, 124);
    arrow.lineTo(184, 124);
    arrow.lineTo(128, 184);
    arrow.lineTo(72, 124);
    arrow.lineTo(108, 124);
    arrow.closeSubpath();
    p.fillPath(arrow, QColor(255, 255, 255));
    p.setPen(QPen(QColor(255, 255, 255), 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(56, 176), QPointF(56, 208), QPointF(200, 208), QPointF(200, 176)}));
    p.end();
    return img;
}

// One icon image as a 32-bit bitmap entry (colour rows bottom-up, then an
// all-clear AND mask), the layout every ICO reader understands.
QByteArray icoBitmap(const QImage& src)
{
    const QImage img = src.convertToFormat(QImage::Format_ARGB32);
    const int w = img.width(), h = img.height();
    // Each mask row holds one bit per pixel, padded to four bytes: w 48 gives (48 + 31) / 32 = 2
    // words, or 8 bytes.
    const int maskStride = ((w + 31) / 32) * 4;
    QByteArray out;
    auto u16 = [&out](quint16 v) {
        v = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&v), 2);
    };
    auto u32 = [&out](quint32 v) {
        v = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&v), 4);
    };
    // A 40-byte bitmap info header. The height is doubled because an icon entry's height counts
    // both the colour rows and the mask; 1 plane and 32 bits per pixel follow, with no
    // compression.
    u32(40);
    u32(quint32(w));
    u32(quint32(h * 2));
    u16(1);
    u16(32);
    u32(0);
    // The image size counts pixels and mask together: 16×16 gives 1024 + 4 × 16 = 1088 bytes, and
    // the four zero fields after it cover resolution and palette.
    u32(quint32(w * h * 4 + maskStride * h));
    u32(0);
    u32(0);
    u32(0);
    u32(0);
    // Rows go bottom-up, with each pixel stored in blue, green, red, alpha byte order.
    for (int y = h - 1; y >= 0; --y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            const QRgb c = line[x];
            out.append(char(qBlue(c)));
            out.append(char(qGreen(c)));
            out.append(char(qRed(c)));
            out.append(char(qAlpha(c)));
        }
    }
    out.append(QByteArray(maskStride * h, '\0'));
    return out;
}

// Lays out a 6-byte header, one 16-byte directory entry per size, and then the bitmaps in the same
// order as the sizes.
QByteArray ico(const QList<int>& sizes)
{
    QList<QByteArray> entries;
    for (int s : sizes) entries << icoBitmap(icon(s));
    QByteArray out;
    auto u8 = [&out](int v) { out.append(char(v)); };
    auto u16 = [&out](quint16 v) {
        v = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&v), 2);
    };
    auto u32 = [&out](quint32 v) {
        v = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&v), 4);
    };
    // Reserved 0, type 1 for an icon, then the image count.
    u16(0);
    u16(1);
    u16(quint16(sizes.size()));
    // The first bitmap starts right after the directory: six sizes give 6 + 96 = 102 bytes.
    quint32 offset = 6 + 16 * quint32(sizes.size());
    for (int i = 0; i < sizes.size(); ++i) {
        // Width and height are single bytes, so 256 is written as 0.
        u8(sizes[i] >= 256 ? 0 : sizes[i]);
        u8(sizes[i] >= 256 ? 0 : sizes[i]);
        u8(0);
        u8(0);
        u16(1);
        u16(32);
        u32(quint32(entries[i].size()));
        u32(offset);
        offset += quint32(entries[i].size());
    }
    for (const QByteArray& e : entries) out += e;
    return out;
}

bool save(const QImage& img, const QString& path)
{
    if (img.save(path, "PNG")) return true;
    std::fprintf(stderr, "makeart: cannot write %s\n", qPrintable(path));
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: makeart OUTDIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]) + "/";
    // Each save runs before && ok, so one failed file does not skip the rest, and ok stays false
    // once any write fails.
    bool ok = save(background(), dir + "bg.png");
    ok = save(button(QColor(70, 120, 190), QColor(40, 80, 140)), dir + "settings_btm.png") && ok;
    ok = save(button(QColor(95, 150, 225), QColor(60, 105, 170)), dir + "settings_btm_hover.png") && ok;
    ok = save(button(QColor(30, 60, 110), QColor(50, 90, 150)), dir + "settings_btm_pressed.png") && ok;
    QFile f(dir + "app.ico");
    const QByteArray data = ico({256, 128, 64, 48, 32, 16});
    // A short write counts as a failure, just like a failed open.
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) {
        std::fprintf(stderr, "makeart: cannot write app.ico\n");
        ok = false;
    }
    // Returns 0 when every file was written and 1 otherwise; 2 is used only for wrong usage.
    return ok ? 0 : 1;
}
