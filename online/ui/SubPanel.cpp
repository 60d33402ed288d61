/*
 * Builds a fixed set of controls once and afterwards only refills them. refresh() is the one place
 * that pulls state from the subtitle centre and the language preference; it runs at the end of
 * construction, on the centre's changed signal, on a stored language change and after a language
 * pick. Clicks travel the other way, as calls on the centre or writes to the preference store, and
 * what they cause comes back through refresh(). The version rows are the costly part, so refresh()
 * compares the versions and language with those last shown and calls rebuildRows() on a
 * difference.
 */
#include "online/ui/SubPanel.h"

#include "library/AppData.h"
#include "online/SubLang.h"
#include "online/SubtitleCenter.h"
#include "widgets/FitLabel.h"
#include "widgets/Spinner.h"
#include "widgets/Style.h"
#include "platform/PrefStore.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Each key is used for reading, writing and subscribing, so it is spelled in one place.
const QString languageKey = QStringLiteral("language");
const QString onlineSubsKey = QStringLiteral("onlineSubs");

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setAccessibleName(QStringLiteral("分隔线"));
    // A plain HLine frame is painted in the WindowText colour, so thinning that role to 18 %
    // opacity in the line's own palette fades this line and nothing around it.
    QPalette p = line->palette();
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.18);
    p.setColor(QPalette::WindowText, c);
    line->setPalette(p);
    return line;
}

QPushButton *smallButton(const QString &text, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setFont(Style::font(Style::Text::caption));
    // Inside a dialog a push button is auto-default unless told otherwise, and Enter would press
    // it.
    b->setAutoDefault(false);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return b;
}

} // namespace

SubPanel::SubPanel(SubtitleCenter &center, QWidget *parent)
    : SubPanel(center, QStringLiteral("zh-Hans"), false, parent)
{
}

SubPanel::SubPanel(SubtitleCenter &center, QString lang, bool autoDefault, QWidget *parent)
    : QWidget(parent), center_(&center), langDefault_(std::move(lang)), autoDefault_(autoDefault)
{
    setObjectName(QStringLiteral("SubPanel"));
    // build() has to come first: both subscriptions and refresh() use the widget pointers it fills
    // in.
    build();
    connect(&center, &SubtitleCenter::changed, this, &SubPanel::refresh);
    Preferences::store().subscribe(languageKey, this, [this] { refresh(); });
    // refresh() does not touch this box, so a stored change of the automatic setting is followed
    // here.
    Preferences::store().subscribe(onlineSubsKey, this, [this] { auto_->setChecked(automatic()); });
    refresh();
}

QString SubPanel::lang() const
{
    const QString stored = Preferences::store().stringValue(languageKey);
    // The stored language counts when a value is present and its string is not empty; otherwise
    // the default given at construction applies.
    return Preferences::store().object(languageKey) && !stored.isEmpty() ? stored : langDefault_;
}

bool SubPanel::automatic() const
{
    const std::optional<QJsonValue> stored = Preferences::store().object(onlineSubsKey);
    // A stored value that is not a JSON boolean, such as the number 1 or the text "true", is
    // passed over in favour of the default.
    return stored && stored->isBool() ? stored->toBool() : autoDefault_;
}

QVector<SubFile> SubPanel::ordered(const QVector<SubFile> &options, const QString &lang)
{
    QVector<SubFile> out = options;
    // The stable partition keeps the centre's order within both groups: en, zh-Hant, fr, zh-Hans
    // with zh-Hant preferred becomes zh-Hant, en, fr, zh-Hans. The match is on the whole code, so
    // zh-Hans is not moved up for zh-Hant.
    std::stable_partition(out.begin(), out.end(), [&](const SubFile &f) { return f.language() == lang; });
    return out;
}

QVector<std::pair<QString, QString>> SubPanel::choices(const SubFile &file)
{
    const QString language = file.language();
    // The unconverted version always comes first, with its own language as output. By the tests
    // below, en gives one button, zh-Hans adds a conversion to zh-Hant, zh-Hant one to zh-Hans,
    // and a bare "zh" gets both.
    QVector<std::pair<QString, QString>> out{{SubLang::title(language) + QStringLiteral(" · 原版"), language}};
    if (language.startsWith(QLatin1String("zh"))) {
        if (language != QLatin1String("zh-Hans"))
            out.append({QStringLiteral("转简体"), QStringLiteral("zh-Hans")});
        if (language != QLatin1String("zh-Hant"))
            out.append({QStringLiteral("轉繁體"), QStringLiteral("zh-Hant")});
    }
    return out;
}

// Called once, from the constructor. Texts, visibility and rows that depend on the centre are left
// to refresh().
void SubPanel::build()
{
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(9);
    stack->addWidget(divider(this));

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    auto *title = new QLabel(QStringLiteral("在线字幕"), this);
    title->setFont(Style::font(Style::Text::headline));
    header->addWidget(title);
    header->addStretch(1);
    spinner_ = new Spinner({.side = 14, .margin = 2, .ink = 0.7}, this);
    spinner_->setAccessibleName(QStringLiteral("正在处理"));
    header->addWidget(spinner_);
    lookup_ = new QPushButton(QStringLiteral("查找版本"), this);
    lookup_->setObjectName(QStringLiteral("subLookup"));
    lookup_->setAutoDefault(false);
    connect(lookup_, &QPushButton::clicked, this, [this] {
        // The pointer is a QPointer and turns null when the centre is destroyed, so each handler
        // tests it at the time of the click.
        if (center_)
            center_->lookup(false, std::nullopt);
    });
    header->addWidget(lookup_);
    stack->addLayout(header);

    auto *picker = new QHBoxLayout;
    picker->setSpacing(0);
    auto *pickerTitle = new QLabel(QStringLiteral("首选"), this);
    picker->addWidget(pickerTitle);
    picker->addSpacing(10);
    languages_ = new QButtonGroup(this);
    languages_->setExclusive(true);
    const QStringList codes = SubLang::choices();
    for (const QString &code : codes) {
        auto *segment = new QPushButton(SubLang::title(code), this);
        // Drawn as one segmented control: the chosen segment in the accent colour.
        const bool first = code == codes.first(), last = code == codes.last();
        // %1 rounds the left corners and %2 the right ones. With three segments the radii are 5/0,
        // 0/0 and 0/5; all but the last drop their right border so that neighbours share a single
        // line.
        segment->setStyleSheet(
            QStringLiteral("QPushButton { padding: 3px 8px; border: 1px solid palette(mid); background: palette(button);"
                           " color: palette(button-text); border-top-left-radius: %1px; border-bottom-left-radius: %1px;"
                           " border-top-right-radius: %2px; border-bottom-right-radius: %2px; %3 }"
                           " QPushButton:checked { background: palette(highlight); color: palette(highlighted-text);"
                           " border-color: palette(highlight); }")
                .arg(first ? 5 : 0)
                .arg(last ? 5 : 0)
                .arg(last ? QString() : QStringLiteral("border-right: none;")));
        // refresh() finds the segment to check by this name, for example "subLang-zh-Hans"; the
        // prefix must be the same in both places.
        segment->setObjectName(QStringLiteral("subLang-") + code);
        segment->setCheckable(true);
        segment->setAutoDefault(false);
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        languages_->addButton(segment);
        picker->addWidget(segment);
        // clicked() is not emitted by setChecked(), so refresh() can move the selection without
        // writing the preference again.
        connect(segment, &QPushButton::clicked, this, [this, code] { pickLanguage(code); });
    }
    stack->addLayout(picker);

    auto_ = new QCheckBox(QStringLiteral("缺少首选字幕时自动下载"), this);
    auto_->setObjectName(QStringLiteral("subAuto"));
    auto_->setChecked(automatic());
    // clicked() comes from the user alone: a change of the stored value, or the
    // first show, sets the box without acting.
    connect(auto_, &QCheckBox::clicked, this, &SubPanel::switchAutomatic);
    stack->addWidget(auto_);

    auto *note = new QLabel(QStringLiteral("通过 Cinemeta 和 OpenSubtitles v3 查询片名、影片编号与季集。"), this);
    note->setFont(Style::font(Style::Text::caption));
    note->setWordWrap(true);
    Style::makeSecondary(note);
    stack->addWidget(note);

    matched_ = new QLabel(this);
    matched_->setObjectName(QStringLiteral("subMatched"));
    // A QLabel guesses by default whether its text is markup; the catalog's name must be shown
    // literally.
    matched_->setTextFormat(Qt::PlainText);
    matched_->setFont(Style::font(10, QFont::Bold));
    stack->addWidget(matched_);

    status_ = new FitLabel(Qt::ElideRight, 2, this);
    // The panel's width is its own: a long status wraps and elides in it.
    status_->setSizePolicy([] {
        QSizePolicy p(QSizePolicy::Ignored, QSizePolicy::Preferred);
        p.setHeightForWidth(true);
        return p;
    }());
    status_->setObjectName(QStringLiteral("subStatus"));
    status_->setFont(Style::font(Style::Text::caption));
    Style::makeSecondary(status_);
    stack->addWidget(status_);

    suggestions_ = new QPushButton(QStringLiteral("选择影片"), this);
    suggestions_->setObjectName(QStringLiteral("subSuggestions"));
    suggestions_->setAutoDefault(false);
    // The menu lives as long as the button; refresh() empties and refills this same object.
    suggestions_->setMenu(new QMenu(suggestions_));
    stack->addWidget(suggestions_, 0, Qt::AlignLeft);

    versions_ = new QScrollArea(this);
    versions_->setObjectName(QStringLiteral("subVersions"));
    // The height stays the same however many versions there are: a long list scrolls and does not
    // stretch the panel.
    versions_->setFixedHeight(142);
    versions_->setWidgetResizable(true);
    versions_->setFrameShape(QFrame::NoFrame);
    versions_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    versions_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(versions_);
    content->setAutoFillBackground(false);
    rows_ = new QVBoxLayout(content);
    rows_->setContentsMargins(0, 0, 6, 0);
    rows_->setSpacing(9);
    // The scroll area takes ownership of the content, and rebuildRows() gets it back through
    // widget(). The layout is installed before this call, as QScrollArea requires for the content
    // to show.
    versions_->setWidget(content);
    versions_->viewport()->setAutoFillBackground(false);
    stack->addWidget(versions_);
}

void SubPanel::pickLanguage(const QString &code)
{
    Preferences::store().set(languageKey, code);
    // Should the store's subscription also run refresh(), the later run finds shownLang_ already
    // equal to the code and leaves the rows alone.
    refresh();
}

void SubPanel::switchAutomatic(bool on)
{
    // The choice is stored before the checks below, so it is kept even when the centre is busy or
    // gone and no run starts.
    Preferences::store().set(onlineSubsKey, on);
    // Only a switch-on by the user, while nothing runs, starts an automatic run;
    // it is the user asking again, so an earlier choice by hand no longer holds.
    if (!on || !center_ || center_->busy())
        return;
    center_->setManual(false);
    center_->lookup(true, std::nullopt);
}

// Can be called at any time and any number of times. Without a centre the match, status,
// suggestions and versions are all hidden and the spinner stops.
void SubPanel::refresh()
{
    SubtitleCenter *c = center_;
    const bool busy = c && c->busy();
    spinner_->setVisible(busy);
    lookup_->setEnabled(!busy);

    const QString code = lang();
    // The group is exclusive: checking the new segment is what releases the old one, since Qt
    // ignores setChecked(false) on the checked button of such a group.
    for (QAbstractButton *segment : languages_->buttons())
        segment->setChecked(segment->objectName() == QStringLiteral("subLang-") + code);

    const std::optional<Listing> matched = c ? c->matched() : std::nullopt;
    matched_->setVisible(matched.has_value());
    if (matched)
        matched_->setText(matched->name + QStringLiteral("  ") + matched->year());

    const QString status = c ? c->status() : QString();
    status_->setFullText(status);
    status_->setVisible(!status.isEmpty());

    QMenu *menu = suggestions_->menu();
    // Clearing deletes the actions the menu owns together with their connections, so repeated
    // refreshes do not pile up entries.
    menu->clear();
    const QVector<Listing> suggestions = c ? c->suggestions() : QVector<Listing>();
    for (const Listing &entry : suggestions) {
        // A menu entry's "&" marks a shortcut key; names from the internet are text.
        QString label = entry.name + QLatin1Char(' ') + entry.year();
        QAction *action = menu->addAction(label.replace(QLatin1Char('&'), QStringLiteral("&&")));
        // The entry is captured by value because the suggestions list is a local that is gone when
        // the user picks.
        connect(action, &QAction::triggered, this, [this, entry] {
            if (center_)
                center_->lookup(false, entry);
        });
    }
    suggestions_->setVisible(!suggestions.isEmpty());

    const QVector<SubFile> options = c ? c->options() : QVector<SubFile>();
    // The changed signal also arrives for mere status or busy changes. Rebuilding then would
    // replace the rows under the user's pointer for nothing.
    if (options != shownOptions_ || code != shownLang_) {
        // Both fields are set before rebuildRows(), which takes its input from them and not from
        // parameters.
        shownOptions_ = options;
        shownLang_ = code;
        rebuildRows();
    }
    // Done on every refresh, not just after a rebuild: the busy state can change while the rows
    // stay, and fresh buttons start out enabled.
    for (QAbstractButton *b : rowButtons_)
        b->setEnabled(!busy);
    versions_->setVisible(!options.isEmpty());
}

void SubPanel::rebuildRows()
{
    // takeAt() hands over the layout item but not the widget it holds, so each is disposed of
    // separately. The closing stretch has no widget and is removed here as well.
    while (QLayoutItem *item = rows_->takeAt(0)) {
        // Later: the click that led here may come from inside that row.
        if (QWidget *w = item->widget()) {
            // Deletion waits for the event loop; until then an old row would still be visible
            // among the new ones.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // These pointers belong to rows about to be deleted; left in the list, they would be touched
    // by the next refresh().
    rowButtons_.clear();
    QWidget *content = versions_->widget();
    for (const SubFile &file : ordered(shownOptions_, shownLang_)) {
        auto *row = new QWidget(content);
        row->setObjectName(QStringLiteral("subRow"));
        auto *stack = new QVBoxLayout(row);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(4);
        auto *name = new FitLabel(Qt::ElideMiddle, 1, row);
        // With its width hint ignored, a long file name cannot widen the row past the viewport,
        // which has no horizontal scroll bar; it is elided in the middle.
        name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        name->setObjectName(QStringLiteral("subName"));
        name->setFont(Style::font(Style::Text::caption));
        name->setFullText(file.name());
        // Tool tips read markup; the name is escaped so it shows as it is.
        name->setToolTip(QStringLiteral("<qt>") + file.name().toHtmlEscaped() + QStringLiteral("</qt>"));
        stack->addWidget(name);
        auto *buttons = new QHBoxLayout;
        buttons->setSpacing(6);
        for (const auto &[label, output] : choices(file)) {
            QPushButton *b = smallButton(label, row);
            // File and output are copied into the handler, as the lists they come from are
            // temporaries of these loops. The init-capture turns the structured binding into an
            // ordinary variable.
            connect(b, &QPushButton::clicked, this, [this, file, output = output] {
                if (center_)
                    center_->select(file, output);
            });
            buttons->addWidget(b);
            rowButtons_.append(b);
        }
        buttons->addStretch(1);
        stack->addLayout(buttons);
        stack->addWidget(divider(row));
        rows_->addWidget(row);
    }
    // The stretch takes the spare height, so a few rows sit at the top and are not spread over the
    // area.
    rows_->addStretch(1);
}
