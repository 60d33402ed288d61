// Draws the program's own images at build time: the splash background
// "Pellu-Ridge" (a clear dawn sky over layered ridges and an island in still
// water) and "Tagline" (the tagline set in white). Usage: tarv_make_art DIR
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>

#include <cmath>

namespace {

// A ridge line across the square: a sum of a few sines, deterministic.
QPainterPath ridge(double side, double base, double height, double seed, bool reflect = false)
{
    QPainterPath path;
    path.moveTo(0, side);
    const int steps = 240;
    for (int i = 0; i <= steps; ++i) {
        const double x = side * i / steps;
        const double t = double(i) / steps;
        double y = std::sin(t * 6.1 + seed) * 0.45 + std::sin(t * 13.7 + seed * 2.3) * 0.22 +
                   std::sin(t * 29.3 + seed * 0.7) * 0.08 + std::sin(t * 2.2 + seed * 1.9) * 0.6;
        y = base - height * (0.5 + y * 0.5);
        if (reflect)
            y = 2 * side * 0.74 - y;
        path.lineTo(x, y);
    }
    path.lineTo(side, side);
    path.closeSubpath();
    return path;
}

QString cjkFamily()
{
    const QStringList families = QFontDatabase::families();
    for (const char *f : {"Noto Serif CJK SC", "Noto Sans CJK SC", "Noto Sans SC"})
        if (families.contains(QString::fromLatin1(f)))
            return QString::fromLatin1(f);
    return QFont().family();
}

QImage ridgeImage(int side)
{
    QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath frame;
    frame.addRoundedRect(QRectF(0, 0, side, side), side * 0.11, side * 0.11);
    p.setClipPath(frame);

    // Sky: deep night blue at the top to a warm dawn at the horizon.
    QLinearGradient sky(0, 0, 0, side * 0.74);
    sky.setColorAt(0.0, QColor(18, 32, 74));
    sky.setColorAt(0.45, QColor(52, 86, 150));
    sky.setColorAt(0.78, QColor(236, 160, 128));
    sky.setColorAt(1.0, QColor(250, 212, 160));
    p.fillRect(QRectF(0, 0, side, side), sky);

    // The sun's glow just above the far ridge.
    QRadialGradient sun(QPointF(side * 0.62, side * 0.6), side * 0.32);
    sun.setColorAt(0, QColor(255, 236, 200, 230));
    sun.setColorAt(0.25, QColor(255, 210, 160, 120));
    sun.setColorAt(1, QColor(255, 200, 150, 0));
    p.fillRect(QRectF(0, 0, side, side), sun);

    // Ridges, far to near, each darker and cooler.
    struct Layer {
        double base, height, seed;
        QColor colour;
    };
    const Layer layers[] = {
        {0.66, 0.16, 0.4, QColor(120, 112, 150)},
        {0.70, 0.14, 2.1, QColor(78, 80, 124)},
        {0.74, 0.12, 4.0, QColor(44, 52, 92)},
    };
    for (const Layer &l : layers) {
        p.setPen(Qt::NoPen);
        p.setBrush(l.colour);
        p.drawPath(ridge(side, side * l.base, side * l.height, l.seed));
    }

    // Still water below the horizon, with the ridges mirrored and faded.
    QLinearGradient water(0, side * 0.74, 0, side);
    water.setColorAt(0, QColor(40, 50, 88));
    water.setColorAt(1, QColor(12, 18, 40));
    p.fillRect(QRectF(0, side * 0.74, side, side * 0.26), water);
    p.save();
    p.setClipRect(QRectF(0, side * 0.74, side, side * 0.26), Qt::IntersectClip);
    p.setOpacity(0.18);
    p.setBrush(QColor(236, 170, 130));
    p.drawPath(ridge(side, side * 0.66, side * 0.16, 0.4, true));
    p.restore();
    return img;
}

QImage taglineImage(double scale)
{
    QFont font(cjkFamily());
    font.setPixelSize(int(40 * scale));
    font.setLetterSpacing(QFont::AbsoluteSpacing, 14 * scale);
    font.setWeight(QFont::Normal);
    const QString text = QStringLiteral("好好看电影");
    const QFontMetricsF fm(font);
    const QSizeF size(fm.horizontalAdvance(text) + 8 * scale, fm.height() + 8 * scale);
    QImage img(size.toSize(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(QColor(255, 255, 255, 235));
    p.drawText(QRectF(QPointF(4 * scale, 4 * scale), size), Qt::AlignLeft | Qt::AlignTop, text);
    return img;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        QTextStream(stderr) << "usage: tarv_make_art DIR\n";
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(dir.path());
    if (!ridgeImage(960).save(dir.filePath(QStringLiteral("Pellu-Ridge.png"))))
        return 1;
    if (!taglineImage(2).save(dir.filePath(QStringLiteral("Tagline.png"))))
        return 1;
    return 0;
}
