#pragma once
// The house styles of every screen (the shell's, the player's, the online
// panels'): text styles, colours and symbols. Sizes are pixels (the points of the
// original design); symbols are freedesktop icon names with a painted picture
// where the theme has none.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QString>
#include <QStringList>

class QLabel;
class QWidget;

namespace Style {

enum class Text { largeTitle, title, title2, title3, headline, body, callout, caption };

// The application font at the style's pixel size (headline: semibold).
QFont font(Text style);
QFont font(int pixels, QFont::Weight weight = QFont::Normal);

// The text colour at 55 % (secondary) and 30 % (tertiary) of the palette's.
QColor secondary(const QPalette &palette);
QColor tertiary(const QPalette &palette);
void makeSecondary(QWidget *widget);

// The picture for a symbol of the original design ("play.fill", "film", ...):
// the theme's icon when it has one, else a painted stand-in. Never null.
QIcon symbol(const QString &name);
// Whether the icon theme itself (not a painted stand-in) serves this symbol.
bool themed(const QString &name);
// The theme names that may serve a symbol, the best first (none: it is painted).
QStringList themeNames(const QString &symbol);
// The symbol's shape in one colour, as a row's text is drawn: the palette's text
// colour, the highlighted text's on a selected row, faded when disabled.
QIcon inked(const QString &name);

} // namespace Style

namespace Style {
// Once per process, after the application object: the icon theme (breeze when the
// desktop names none), the application font, a CJK one so Chinese text never
// falls back glyph by glyph, and Qt's own texts (file dialogs, text-field menus)
// in Chinese like the rest of the interface, whatever the locale.
void setUp();
} // namespace Style
