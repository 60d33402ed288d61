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

Detail::Detail(Library &library, const Film &film, QWidget *parent) : QDialog(parent)
{
    (void)library;
    setObjectName(QStringLiteral("Detail"));
    auto *box = new QVBoxLayout(this);
    box->addWidget(note(film.catalogTitle(), this));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    box->addWidget(buttons);
    resize(560, 420);
}

EpisodeList::EpisodeList(Library &library, const Film &film, QWidget *parent) : QWidget(parent)
{
    (void)library, (void)film;
}

MediaSources::MediaSources(Library &library, QWidget *parent) : QWidget(parent)
{
    (void)library;
    setObjectName(QStringLiteral("MediaSources"));
    (new QVBoxLayout(this))->addWidget(note(QStringLiteral("媒体来源"), this));
}

Connect::Connect(Library &library, QWidget *parent) : QWidget(parent)
{
    (void)library;
    setObjectName(QStringLiteral("Connect"));
    (new QVBoxLayout(this))->addWidget(note(QStringLiteral("连接服务器"), this));
}

QParallelPicker::QParallelPicker(QWidget *parent) : QWidget(parent) {}

Options::Options(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Options"));
    auto *box = new QVBoxLayout(this);
    box->addWidget(note(QStringLiteral("播放与在线服务"), this));
    box->addWidget(new QParallelPicker(this));
}

About::About(Library &library, QWidget *parent) : QDialog(parent)
{
    (void)library;
    setObjectName(QStringLiteral("About"));
    auto *box = new QVBoxLayout(this);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    box->addWidget(buttons);
}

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

QDrive &QDrive::shared()
{
    static QDrive *drive = new QDrive;
    return *drive;
}

// The download list lives on the cloud page.
void QDrive::manage() { Library::shared().navigate(Library::Destination::cloud); }

void QDrive::proceed(const Film &film, bool play, bool fromStart)
{
    Library::shared().services().drive->prepare(film, play, fromStart);
}
