#include "online/ui/MatchPanel.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

MatchPanel::MatchPanel(Library &library, const Film &film, QWidget *parent) : QDialog(parent), film_(film)
{
    (void)library;
    setObjectName(QStringLiteral("MatchPanel"));
    setWindowModality(Qt::WindowModal);
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(22, 22, 22, 22);
    auto *title = new QLabel(film_.catalogTitle(), this);
    title->setTextFormat(Qt::PlainText);
    QFont f = title->font();
    f.setPixelSize(17);
    f.setBold(true);
    title->setFont(f);
    v->addWidget(title);
    auto *buttons = new QDialogButtonBox(this);
    QPushButton *close = buttons->addButton(QStringLiteral("关闭"), QDialogButtonBox::RejectRole);
    close->setDefault(true);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    v->addWidget(buttons);
    setMinimumWidth(420);
}
