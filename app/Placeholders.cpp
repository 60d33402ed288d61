#include "app/Placeholders.h"

#include "library/Library.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace {

QLabel *note(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace








QuarkPanel::QuarkPanel(Library &library, QWidget *parent) : QWidget(parent)
{
    (void)library;
    setObjectName(QStringLiteral("QuarkPanel"));
    (new QVBoxLayout(this))->addWidget(note(QStringLiteral("夸克网盘"), this));
}

TransferStatus::TransferStatus(Library &library, QWidget *parent) : QWidget(parent)
{
    (void)library;
    setObjectName(QStringLiteral("TransferStatus"));
    hide();
}
