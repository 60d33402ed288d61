/*
 * Builds a fixed-width dialog with a name field, a note that counts the draft's videos, and
 * buttons to cancel and save. The constructor copies the draft, so the form works on its own items
 * from then on. Editing the name switches the save button on or off. Saving hands the items and
 * the trimmed name to the library and closes the dialog as accepted; cancelling imports nothing.
 */
#include "app/SeriesForm.h"

#include "app/Sheets.h"
#include "widgets/Style.h"
#include "widgets/ReturnPress.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

SeriesForm::SeriesForm(Library &library, const SeriesDraft &draft, QWidget *parent)
    : QDialog(parent), lib_(library), draft_(draft)
{
    returnPressesButtons();
    setObjectName(QStringLiteral("SeriesForm"));
    setWindowTitle(QStringLiteral("整理剧集"));
    setFixedWidth(430);
    auto *box = new QVBoxLayout(this);
    box->setContentsMargins(24, 24, 24, 24);
    box->setSpacing(14);

    auto *heading = new QHBoxLayout;
    auto *icon = new QLabel(this);
    icon->setPixmap(Style::symbol(QStringLiteral("rectangle.stack")).pixmap(20, 20));
    icon->setAccessibleName(QStringLiteral("剧集"));
    auto *title = new QLabel(QStringLiteral("整理剧集"), this);
    title->setTextFormat(Qt::PlainText);
    QFont bold = Style::font(Style::Text::title2);
    bold.setBold(true);
    title->setFont(bold);
    heading->addWidget(icon);
    heading->addWidget(title);
    heading->addStretch();
    box->addLayout(heading);

    name_ = new QLineEdit(draft.title, this);
    name_->setObjectName(QStringLiteral("seriesName"));
    name_->setPlaceholderText(QStringLiteral("剧集或综艺名称"));
    name_->setAccessibleName(QStringLiteral("剧集或综艺名称"));
    name_->setClearButtonEnabled(false);
    box->addWidget(name_);

    auto *count = new QLabel(QStringLiteral("共 ") + QString::number(draft.items.size()) +
                                 QStringLiteral(" 个视频，使用同一张海报。无法识别集数时按文件名排序。"),
                             this);
    count->setObjectName(QStringLiteral("seriesCount"));
    count->setTextFormat(Qt::PlainText);
    count->setWordWrap(true);
    Style::makeSecondary(count);
    box->addWidget(count);

    auto *row = new QHBoxLayout;
    row->addStretch();
    cancel_ = new QPushButton(QStringLiteral("取消"), this);
    // Push buttons in a QDialog are auto-default unless told otherwise. Turning that off keeps
    // this one from becoming the default button when it takes the focus.
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(QStringLiteral("保存"), this);
    save_->setDefault(true);
    row->addWidget(cancel_);
    row->addWidget(save_);
    box->addLayout(row);

    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &SeriesForm::save);
    // A name of blanks counts as empty: "  " trims to "" and disables saving. The direct call
    // below covers the draft's own title, which was set before textChanged was connected.
    auto enable = [this] { save_->setEnabled(!name_->text().trimmed().isEmpty()); };
    connect(name_, &QLineEdit::textChanged, this, enable);
    enable();
}

void SeriesForm::save()
{
    const QString name = name_->text().trimmed();
    if (name.isEmpty())
        return;
    // Imports before accept(), which ends the dialog: a SheetBinding showing it then clears its
    // field and deletes the form later.
    lib_.importItems(draft_.items, name, false);
    accept();
}
