#include "online/ui/SubPanel.h"

#include "online/SubtitleCenter.h"

#include <QLabel>
#include <QVBoxLayout>

SubPanel::SubPanel(SubtitleCenter &center, QWidget *parent) : QWidget(parent), center_(&center)
{
    setObjectName(QStringLiteral("SubPanel"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    status_ = new QLabel(this);
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    layout->addWidget(status_);
    connect(&center, &SubtitleCenter::changed, this, &SubPanel::refresh);
    refresh();
}

void SubPanel::refresh()
{
    const QString text = center_ ? center_->status() : QString();
    status_->setText(text);
    status_->setVisible(!text.isEmpty());
}
