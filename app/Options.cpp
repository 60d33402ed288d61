/*
 * Builds a fixed-size form of playback, drive and online rows and ties four controls to preference
 * keys. The constructor makes the widgets through the small helpers, fills them with load(), then
 * connects their signals to write() and subscribes to the same keys. A user's change goes to the
 * store, and a change reported by the store comes back through load(), which sets the four
 * controls with their signals blocked. The parallelism row is a widget of its own that does its
 * own reading and writing.
 */
#include "app/Options.h"

#include "app/QParallelPicker.h"
#include "library/AppData.h"
#include "online/SubLang.h"
#include "platform/PrefStore.h"
#include "widgets/Style.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

// Plain text is set because a QLabel left to itself guesses the format and would render a string
// that looks like HTML.
QLabel *text(const QString &s, QWidget *parent)
{
    auto *l = new QLabel(s, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

QLabel *note(const QString &s, QWidget *parent)
{
    QLabel *l = text(s, parent);
    l->setFont(Style::font(Style::Text::caption));
    l->setWordWrap(true);
    Style::makeSecondary(l);
    return l;
}

// One section of the grouped form: its header and the rounded box of its rows.
QVBoxLayout *section(QVBoxLayout *form, const QString &title, QWidget *parent)
{
    QLabel *header = text(title, parent);
    header->setFont(Style::font(Style::Text::headline));
    form->addWidget(header);
    auto *box = new QFrame(parent);
    box->setObjectName(QStringLiteral("formBox"));
    // The selector names the object because labels are QFrames too: the layouts move the rows'
    // widgets into this box, and a bare QFrame rule would draw the border around the labels as
    // well.
    box->setStyleSheet(QStringLiteral("QFrame#formBox { background: palette(base); border: 1px solid palette(midlight);"
                                      " border-radius: 8px; }"));
    auto *rows = new QVBoxLayout(box);
    rows->setContentsMargins(12, 8, 12, 8);
    rows->setSpacing(8);
    form->addWidget(box);
    return rows;
}

// A switch row: the title on the left, the switch on the right.
QCheckBox *toggle(QVBoxLayout *rows, const QString &title, QWidget *parent)
{
    auto *row = new QHBoxLayout;
    row->addWidget(text(title, parent));
    row->addStretch(1);
    auto *box = new QCheckBox(parent);
    // The switch has no text, since the title is a separate label, so assistive tools get its name
    // from here.
    box->setAccessibleName(title);
    row->addWidget(box);
    rows->addLayout(row);
    return box;
}

void write(const QString &key, const QJsonValue &value) { Preferences::store().set(key, value); }

} // namespace

Options::Options(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Options"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *frame = new QWidget(this);
    frame->setFixedSize(480, 480);
    outer->addWidget(frame, 0, Qt::AlignCenter);
    auto *form = new QVBoxLayout(frame);
    form->setContentsMargins(8, 8, 8, 8);
    form->setSpacing(6);

    QVBoxLayout *play = section(form, QStringLiteral("播放"), frame);
    next_ = toggle(play, QStringLiteral("自动播放下一集"), frame);
    auto *langRow = new QHBoxLayout;
    langRow->addWidget(text(QStringLiteral("首选字幕"), frame));
    langRow->addStretch(1);
    lang_ = new QComboBox(frame);
    lang_->setAccessibleName(QStringLiteral("首选字幕"));
    // The code goes along as item data: load() looks it up, and the activated handler stores it.
    for (const QString &code : SubLang::choices())
        lang_->addItem(SubLang::title(code), code);
    langRow->addWidget(lang_);
    play->addLayout(langRow);
    form->addSpacing(10);

    QVBoxLayout *drive = section(form, QStringLiteral("夸克网盘"), frame);
    drive->addWidget(new QParallelPicker(frame));
    drive->addWidget(note(QStringLiteral("自动从 8 路起步，最高 32 路。持续掉速时尝试重连，服务限流时降低并发并等待。"), frame));
    form->addSpacing(10);

    QVBoxLayout *online = section(form, QStringLiteral("在线服务"), frame);
    posters_ = toggle(online, QStringLiteral("自动匹配海报"), frame);
    subs_ = toggle(online, QStringLiteral("缺少首选字幕时自动下载"), frame);
    online->addWidget(note(QStringLiteral("海报由 Cinemeta 和 MetaHub 提供，中文重名时用 IMDb 核对。字幕通过 Stremio 的 "
                                          "OpenSubtitles v3 插件查询。仅发送片名、影片编号和季集信息，不上传影片或本地路径。"),
                           frame));
    online->addWidget(
        note(QStringLiteral("优先使用本地字幕。只有另一种中文时，晴屿会自动转换并标记。可在播放时重新选择版本。"), frame));
    form->addStretch(1);

    load();
    connect(next_, &QCheckBox::toggled, this, [](bool on) { write(QStringLiteral("autoNext"), on); });
    connect(posters_, &QCheckBox::toggled, this, [](bool on) { write(QStringLiteral("onlineArt"), on); });
    connect(subs_, &QCheckBox::toggled, this, [](bool on) { write(QStringLiteral("onlineSubs"), on); });
    // activated comes for a user's choice and not for setCurrentIndex().
    connect(lang_, &QComboBox::activated, this, [this](int index) {
        write(QStringLiteral("language"), lang_->itemData(index).toString());
    });
    PrefStore &store = Preferences::store();
    // load() rereads all four values whichever key changed.
    for (const char *key : {"autoNext", "onlineArt", "onlineSubs", "language"})
        store.subscribe(QString::fromLatin1(key), this, [this] { load(); });
}

void Options::load()
{
    // Without the blockers setChecked() would emit toggled, and a value just read would be written
    // back from inside the store's own notification.
    const QSignalBlocker b1(next_), b2(posters_), b3(subs_), b4(lang_);
    next_->setChecked(Preferences::autoNext());
    posters_->setChecked(Preferences::onlineArt());
    subs_->setChecked(Preferences::onlineSubs());
    // findData() gives -1 for a stored code that is not among the choices; the box then shows no
    // selection and the stored value stays as it is.
    lang_->setCurrentIndex(lang_->findData(Preferences::language()));
}
