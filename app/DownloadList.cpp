#include "app/DownloadList.h"

#include "app/DriveCommon.h"
#include "widgets/FitLabel.h"
#include "app/QParallelPicker.h"
#include "widgets/Style.h"
#include "cloud/QItem.h"
#include "cloud/QJob.h"
#include "drive/QDrive.h"
#include "library/Library.h"
#include "widgets/ReturnPress.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

namespace {

// One thread for the ticks' file tests and snapshots: a slow disk delays the
// list, never the window, and ticks never pile up on it.
QThreadPool &tickPool()
{
    // Created on first use and never deleted: a QThreadPool's destructor waits for its running
    // work, so a slow file test would otherwise hold up the program's exit.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
}

bool exists(const QByteArray &path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0;
}

// Complete means a regular file of exactly the recorded size: with 1000 recorded, a file of 999 or
// 1001 bytes, a directory or a failed stat all count as not complete.
bool completeAt(const QByteArray &path, int64_t size)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && int64_t(st.st_size) == size;
}

// What the worker needs for one row, copied so that it never touches a widget. The shared pointer
// keeps the job alive until its progress is read, even if the drive drops it meanwhile.
struct Probe {
    QByteArray file;
    QByteArray part;
    int64_t size = 0;
    std::shared_ptr<QJob> job;
};

} // namespace

// ---- one row

DownloadRow::DownloadRow(QDrive &drive, Film film, QWidget *parent) : QWidget(parent), q_(drive), film_(std::move(film))
{
    returnPressesButtons();
    setObjectName(QStringLiteral("download:") + film_.id());
    // The row holds the focus when the button that had it goes and none takes its place.
    setFocusPolicy(Qt::ClickFocus);
    setAccessibleName(media().name);
    const Url file = media().file();
    path_ = file.path();
    rawFile_ = file.rawPath();
    rawPart_ = QFile::encodeName(QFileInfo(path_).path() + QStringLiteral("/video.part"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 6, 4, 6);
    row->setSpacing(14);
    auto *text = new QVBoxLayout;
    text->setSpacing(6);
    name_ = new FitLabel(Qt::ElideRight, 1, this);
    name_->setObjectName(QStringLiteral("name"));
    name_->setFont(Style::font(Style::Text::headline));
    name_->setMinimumWidth(80);
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The tool tip is read as markup, so it shows the name escaped; screen
    // readers read a missing description from the tool tip, so they get the
    // name itself.
    name_->setToolTip(media().name.toHtmlEscaped());
    name_->setAccessibleDescription(media().name);
    name_->setFullText(media().name);
    text->addWidget(name_);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("progress"));
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);
    text->addWidget(bar_);
    detail_ = DriveUi::plain(QString(), this);
    detail_->setObjectName(QStringLiteral("detail"));
    detail_->setFont(Style::font(Style::Text::caption));
    Style::makeSecondary(detail_);
    text->addWidget(detail_);
    row->addLayout(text, 1);

    auto button = [this, row](const QString &title, const char *name) {
        auto *b = new QPushButton(title, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(false);
        b->hide();
        row->addWidget(b);
        return b;
    };
    exportButton_ = button(QStringLiteral("另存为…"), "export");
    reveal_ = button(QStringLiteral("在文件管理器中显示"), "reveal");
    resume_ = button(QStringLiteral("继续下载"), "resume");
    pause_ = button(QStringLiteral("暂停"), "pause");
    play_ = button(QStringLiteral("播放"), "play");
    play_->show();
    trash_ = new QToolButton(this);
    trash_->setObjectName(QStringLiteral("trash"));
    trash_->setIcon(Style::symbol(QStringLiteral("trash")));
    trash_->setToolTip(QStringLiteral("移除本机下载"));
    trash_->setAccessibleName(QStringLiteral("移除本机下载"));
    trash_->hide();
    row->addWidget(trash_);

    // The actions take the row's record and film as the row was built.
    const QMedia m = media();
    const Film f = film_;
    connect(exportButton_, &QPushButton::clicked, this, [this, m] { q_.exportFile(m); });
    connect(reveal_, &QPushButton::clicked, this, [this, m] { q_.reveal(m); });
    connect(resume_, &QPushButton::clicked, this, [this, f] { q_.proceed(f, false, false); });
    // The job is looked up again: it may have been replaced or forgotten meanwhile.
    connect(pause_, &QPushButton::clicked, this, [this, m] { emit pauseRequested(m.file().path()); });
    connect(play_, &QPushButton::clicked, this, [this, f] { q_.proceed(f, true, false); });
    connect(trash_, &QToolButton::clicked, this, [this, m] { emit removeRequested(m); });
}

void DownloadRow::show(const DownloadList::State &s)
{
    if (state_ && *state_ == s)
        return;
    state_ = s;
    const bool idle = !s.hasJob || s.progress.paused;
    if (s.complete)
        bar_->setValue(1000);
    else if (s.hasJob)
        bar_->setValue(int(std::clamp(s.progress.fraction(), 0.0, 1.0) * 1000 + 0.5));
    else
        bar_->setValue(0);
    QString detail;
    if (s.complete)
        detail = QStringLiteral("已下载 · ") + QItem{QString(), QString(), media().size, false, std::nullopt}.readableSize();
    else if (!s.hasJob)
        detail = QStringLiteral("可下载或继续上次任务");
    else
        detail = s.progress.label();
    detail_->setText(detail);
    const std::pair<QAbstractButton *, bool> wanted[] = {
        {exportButton_, s.complete},
        {reveal_, s.complete},
        {resume_, !s.complete && idle},
        {pause_, !s.complete && !idle},
        {play_, true},
        {trash_, s.complete || (idle && s.partFile)},
    };
    for (const auto &[b, visible] : wanted)
        if (visible)
            b->setVisible(true);
    // A focused button that goes would hand the focus to the next one in the
    // chain ("播放" after "暂停": Space would then play). The button taking its
    // place gets it, else the row keeps it.
    QWidget *focused = window()->focusWidget();
    for (const auto &[b, visible] : wanted) {
        if (visible || b != focused)
            continue;
        QWidget *heir = this;
        if (b == pause_ && resume_->isVisibleTo(this))
            heir = resume_;
        else if (b == resume_ && pause_->isVisibleTo(this))
            heir = pause_;
        heir->setFocus(Qt::OtherFocusReason);
    }
    for (const auto &[b, visible] : wanted)
        if (!visible)
            b->setVisible(false);
}

QList<QAbstractButton *> DownloadRow::buttons() const
{
    return {exportButton_, reveal_, resume_, pause_, play_, trash_};
}

// ---- the list

DownloadList::DownloadList(QDrive &drive, Library &library, QWidget *parent)
    : QWidget(parent), q_(drive), lib_(library), alive_(std::make_shared<bool>(true))
{
    setObjectName(QStringLiteral("DownloadList"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    auto *picker = new QParallelPicker(this);
    picker_ = picker;
    picker->setMaximumWidth(400);
    v->addWidget(picker);

    placeholder_ = new QWidget(this);
    placeholder_->setObjectName(QStringLiteral("placeholder"));
    auto *ph = new QVBoxLayout(placeholder_);
    ph->addStretch(1);
    auto *icon = new QLabel(placeholder_);
    icon->setPixmap(Style::symbol(QStringLiteral("arrow.down.circle")).pixmap(40, 40));
    icon->setAlignment(Qt::AlignCenter);
    ph->addWidget(icon);
    QLabel *title = DriveUi::plain(QStringLiteral("暂无下载"), placeholder_);
    title->setFont(Style::font(Style::Text::title2));
    title->setAlignment(Qt::AlignCenter);
    ph->addWidget(title);
    QLabel *description = DriveUi::plain(QStringLiteral("在分享链接或我的网盘里选择影片，即可播放或下载。"), placeholder_);
    description->setAlignment(Qt::AlignCenter);
    Style::makeSecondary(description);
    ph->addWidget(description);
    ph->addStretch(1);
    v->addWidget(placeholder_, 1);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("downloads"));
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No stop of its own in the Tab chain: Tab goes through the rows' buttons,
    // and the area scrolls to the one that takes the focus.
    scroll_->setFocusPolicy(Qt::NoFocus);
    auto *content = new QWidget(scroll_);
    rowsLayout_ = new QVBoxLayout(content);
    rowsLayout_->setContentsMargins(8, 4, 8, 4);
    rowsLayout_->setSpacing(0);
    rowsLayout_->addStretch(1);
    scroll_->setWidget(content);
    v->addWidget(scroll_, 1);

    QLabel *note = DriveUi::plain(QStringLiteral("一次优先下载一部影片，切换影片时保留已完成的分片。"), this);
    note->setObjectName(QStringLiteral("note"));
    note->setFont(Style::font(Style::Text::caption));
    Style::makeSecondary(note);
    v->addWidget(note);

    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &DownloadList::tick);
    connect(&lib_, &Library::dbChanged, this, &DownloadList::reload);
    connect(&q_, &QDrive::jobsChanged, this, &DownloadList::tick);
    reload();
}

DownloadList::~DownloadList() { *alive_ = false; }

void DownloadList::reload()
{
    QVector<Film> films;
    for (const Film &f : lib_.db().titles)
        if (f.cloud && !f.cloud->share)
            films.append(f);
    if (loaded_ && films == films_)
        return;
    loaded_ = true;
    films_ = films;
    // Rows are kept by the film's identity while the record is unchanged.
    QHash<QString, DownloadRow *> old;
    for (DownloadRow *r : std::as_const(rows_))
        old.insert(r->film().id(), r);
    QVector<DownloadRow *> rows;
    rows.reserve(films_.size());
    for (const Film &f : std::as_const(films_)) {
        DownloadRow *r = old.take(f.id());
        if (r && !(r->film() == f)) {
            r->deleteLater();
            r = nullptr;
        }
        if (!r) {
            r = new DownloadRow(q_, f, rowsLayout_->parentWidget());
            connect(r, &DownloadRow::removeRequested, this, &DownloadList::removeRequested);
            // The job registered under the path now: it may have been replaced or
            // forgotten since the row was built.
            connect(r, &DownloadRow::pauseRequested, this, [this](const QString &path) { q_.pauseJob(path); });
        }
        rows.append(r);
    }
    for (DownloadRow *r : std::as_const(old))
        r->deleteLater();
    for (DownloadRow *r : std::as_const(rows))
        rowsLayout_->removeWidget(r);
    for (int i = 0; i < rows.size(); ++i)
        rowsLayout_->insertWidget(i, rows[i]);
    rows_ = rows;
    // Tab follows the rows as they are listed, not as they were made.
    const QList<QAbstractButton *> segments = picker_->findChildren<QAbstractButton *>();
    QWidget *previous = segments.isEmpty() ? nullptr : segments.last();
    for (DownloadRow *r : std::as_const(rows_))
        for (QAbstractButton *b : r->buttons()) {
            if (previous)
                QWidget::setTabOrder(previous, b);
            previous = b;
        }
    placeholder_->setVisible(films_.isEmpty());
    scroll_->setVisible(!films_.isEmpty());
    tick();
}

void DownloadList::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    timer_.start();
    tick();
}

void DownloadList::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    timer_.stop();
}

void DownloadList::tick()
{
    // Out of sight nothing is read: showing the tab ticks at once.
    if (!isVisible())
        return;
    if (running_) {
        again_ = true; // one more when the running one is back
        return;
    }
    QElapsedTimer clock;
    clock.start();
    const QMap<QString, std::shared_ptr<QJob>> jobs = q_.jobs();
    QVector<Probe> probes;
    probes.reserve(rows_.size());
    for (DownloadRow *r : std::as_const(rows_)) {
        Probe p;
        p.file = r->rawFile();
        p.part = r->rawPart();
        p.size = r->media().size;
        // Gives a null pointer when no job is registered under the path, which the worker turns
        // into hasJob = false.
        p.job = jobs.value(r->path());
        probes.append(std::move(p));
    }
    const quint64 serial = ++serial_;
    running_ = true;
    std::weak_ptr<bool> alive = alive_;
    QPointer<DownloadList> self(this);
    tickPool().start([probes = std::move(probes), serial, self, alive] {
        QVector<State> states;
        states.reserve(probes.size());
        for (const Probe &p : probes) {
            State s;
            s.complete = completeAt(p.file, p.size);
            s.hasJob = p.job != nullptr;
            if (p.job)
                s.progress = p.job->progress();
            // Skipped while a job runs, because show() looks at partFile only for an idle,
            // incomplete row.
            if (!s.complete && (!p.job || s.progress.paused))
                s.partFile = exists(p.part);
            states.append(s);
        }
        // Posted to the application object because the list may be gone by now. The lambda runs on
        // the main thread, where the list is also destroyed, so it can't vanish between the check
        // and apply().
        QMetaObject::invokeMethod(
            qApp,
            [states = std::move(states), serial, self, alive] {
                if (alive.expired() || !self)
                    return;
                self->apply(states, serial);
            },
            Qt::QueuedConnection);
    });
    // Set before apply() can run, as the queued call waits for the event loop. apply() adds its
    // own share: 0.3 ms here and 0.2 ms there make 0.5.
    startMs_ = clock.nsecsElapsed() / 1e6;
}

void DownloadList::apply(const QVector<State> &states, quint64 serial)
{
    QElapsedTimer clock;
    clock.start();
    // Cleared first, or the follow-up tick below would only set again_ and return.
    running_ = false;
    // Rows rebuilt since the tick started take the next tick's states.
    if (serial == serial_ && states.size() == rows_.size())
        for (int i = 0; i < rows_.size(); ++i)
            rows_[i]->show(states[i]);
    lastTickMs_ = startMs_ + clock.nsecsElapsed() / 1e6;
    // ticked() is held back while another tick is owed, so listeners hear of it once the requests
    // made meanwhile are covered too.
    if (again_ || serial != serial_) {
        again_ = false;
        tick();
        return;
    }
    emit ticked();
}
