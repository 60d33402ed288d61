/*
 * Draws the values of QAdaptive::options as a strip of toggle buttons and marks the preferred one.
 * A click stores its value, and load() then sets the whole strip from QAdaptive::preferred(); the
 * same load() runs when the store reports a change, so the choice itself is kept outside the
 * buttons.
 */
#include "app/QParallelPicker.h"

#include "app/DriveCommon.h"

#include "cloud/QAdaptive.h"
#include "library/AppData.h"
#include "platform/PrefStore.h"
#include "widgets/ReturnPress.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QToolButton>

namespace {
const QString parallelism = QStringLiteral("quarkParallelism");
}

QString QParallelPicker::label(int value)
{
    return value == 0 ? QStringLiteral("自动") : QString::number(value) + QStringLiteral(" 路");
}

QParallelPicker::QParallelPicker(QWidget *parent) : QWidget(parent)
{
    returnPressesButtons();
    setObjectName(QStringLiteral("QParallelPicker"));
    setToolTip(QStringLiteral("并发数为同时请求的分片上限，服务繁忙时会临时降低。"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto *title = new QLabel(QStringLiteral("下载并发"), this);
    title->setTextFormat(Qt::PlainText);
    row->addWidget(title);

    // The segments: one joined strip of toggles. Not an exclusive group: a stored
    // value outside the options checks none of them.
    auto *strip = new QWidget(this);
    strip->setObjectName(QStringLiteral("segments"));
    auto *segments = new QHBoxLayout(strip);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    strip->setStyleSheet(QStringLiteral(
        "QToolButton { border: 1px solid palette(mid); padding: 3px 10px; background: palette(button); }"
        "QToolButton:checked { background: palette(highlight); color: palette(highlighted-text); }"));
    // segments_[i] stands for options[i], and load() relies on that pairing. segments_ has four
    // places and load() walks them all, so options must hold exactly four values.
    for (size_t i = 0; i < QAdaptive::options.size(); ++i) {
        const int value = QAdaptive::options[i];
        auto *b = new QToolButton(strip);
        b->setText(label(value));
        b->setAccessibleName(label(value));
        b->setCheckable(true);
        b->setAutoRaise(false);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setMinimumWidth(56);
        connect(b, &QToolButton::clicked, this, [this, value] {
            // Picking writes at once; the store's change signal then checks the
            // segment in every picker shown (this one included).
            Preferences::store().set(parallelism, value);
            // A click on the checked segment has just unchecked it while the stored value stays
            // the same. With 16 stored, clicking 16 again would leave the strip without a mark if
            // this did not put it back.
            load();
        });
        segments->addWidget(b);
        segments_[i] = b;
    }
    row->addWidget(strip, 1);
    load();
    Preferences::store().subscribe(parallelism, this, [this] { load(); });
}

void QParallelPicker::load()
{
    const int preferred = QAdaptive::preferred();
    for (size_t i = 0; i < segments_.size(); ++i) {
        // setChecked() emits toggled; blocked, a refill from the store does not look like a user's
        // change.
        const QSignalBlocker block(segments_[i]);
        segments_[i]->setChecked(QAdaptive::options[i] == preferred);
    }
}
