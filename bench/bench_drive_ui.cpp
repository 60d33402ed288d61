// The drive screens over a library of 5,000 films (500 of them downloads of the
// own drive), offscreen, the cloud page 980 × 700:
//   drive_list_first_paint_10k_ms: 10,000 rows published by the controller to
//                                  the first painted list (target 150 ms);
//   drive_filter_p95_10k_ms:       one keystroke in the search field to the
//                                  painted list at 10,000 rows (target 16 ms);
//   drive_toggle_p95_10k_ms:       a checkbox toggle to the painted row and bar
//                                  (target 16 ms);
//   downloads_tick_500_ms:         main-thread time of one tick of the download
//                                  list with 500 films, p95 (target 5 ms);
//   drive_list_rss_100k_mib:       growth of resident memory for 100,000 rows,
//                                  listed and painted (target 150 MiB).
#include "BenchUtil.h"

#include "app/DownloadList.h"
#include "app/FileRows.h"
#include "app/FolderBrowser.h"
#include "app/QuarkPanel.h"
#include "widgets/Style.h"
#include "drive/QDrive.h"
#include "library/CatalogJson.h"
#include "library/Library.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <clocale>
#include <vector>

namespace {

double p95(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(v.size() * 0.95))];
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double rssMiB() { return benchStatusMiB("VmRSS"); }

const char *words[] = {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel", "India", "Juliet"};

QVector<QItem> rowsOf(int n, const QString &tag)
{
    QVector<QItem> rows;
    rows.reserve(n);
    for (int i = 0; i < n; ++i) {
        QItem it;
        it.fid = tag + QString::number(i);
        if (i % 2000 == 0) { // a few folders first, then the files
            it.dir = true;
            it.file_name = QStringLiteral("文件夹 %1 %2").arg(QString::fromLatin1(words[i % 10])).arg(i);
        } else if (i % 10 == 3) {
            it.file_name = QStringLiteral("%1.S01E%2.简体.srt").arg(QString::fromLatin1(words[i % 10])).arg(i);
            it.size = 40000;
        } else {
            it.file_name = QStringLiteral("%1.%2.第%3集.1080p.mkv").arg(QString::fromLatin1(words[i % 10]), QString::fromLatin1(words[(i / 10) % 10])).arg(i);
            it.size = 1000000000 + i;
        }
        rows.append(it);
    }
    return QDrive::ordered(rows);
}

// Runs the loop until the list has painted once more.
bool waitPainted(FileRowList *list, qint64 before, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (list->paints() == before) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/data");
    QDir().mkpath(root);
    qputenv("TARV_TEST_ROOT", root.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (dir.path() + QStringLiteral("/config")).toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    setlocale(LC_NUMERIC, "C");
    Style::setUp();

    // The library: 4,500 local films and 500 films of the own drive.
    CollectionData data;
    for (int i = 0; i < 5000; ++i) {
        Film f;
        if (i % 10 == 0) {
            QMedia m;
            m.fid = QStringLiteral("own") + QString::number(i);
            m.size = 2000000000 + i;
            m.name = QStringLiteral("下载 %1.mkv").arg(i);
            m.parent = QStringLiteral("0");
            f.url = QDrive::streamUrl(QStringLiteral("own"), QItem{m.fid, m.name, m.size, false, std::nullopt});
            f.cloud = m;
        } else {
            f.url = Url::fromPath(QStringLiteral("/films/%1/%2.mkv").arg(i % 40).arg(i));
        }
        data.titles.append(f);
    }
    QFile lf(root + QStringLiteral("/Library.json"));
    lf.open(QIODevice::WriteOnly);
    lf.write(encodeCollection(data));
    lf.close();
    LibraryServices services;
    services.tickTimer = false;
    Library library(services);

    QDriveSeams seams;
    seams.library = [&library]() -> Library & { return library; };
    seams.list = [](QString, QStop) -> QCoro::Task<QVector<QItem>> { co_return QVector<QItem>{}; };
    seams.share = [](QLink, QString, QStop) -> QCoro::Task<QVector<QItem>> { co_return QVector<QItem>{}; };
    seams.save = [](QItem e, QLink, QString, QStop) -> QCoro::Task<QItem> { co_return e; };
    seams.request = [](QString, QStop) -> QCoro::Task<DownloadRequest> { co_return DownloadRequest{}; };
    seams.authorize = [](QString) -> QCoro::Task<> { co_return; };
    seams.remember = [](const QLink &) {};
    seams.readPasscode = [](const QString &) { return std::optional<QString>(); };
    seams.clearPasscodes = [] {};
    QDrive q(seams);
    q.setModeForTesting(QMode::drive);
    q.setLoggedInForTesting(true);

    QuarkPanel panel(q, library);
    panel.resize(980, 700);
    panel.show();
    FileRowList *list = panel.browser()->list();
    QCoreApplication::processEvents();

    // First paint of 10,000 rows, fresh listings each time.
    const double rssBefore = rssMiB();
    std::vector<double> firsts;
    for (int run = 0; run < 7; ++run) {
        const QVector<QItem> rows = rowsOf(10000, QStringLiteral("r%1-").arg(run));
        const qint64 before = list->paints();
        QElapsedTimer t;
        t.start();
        q.setRowsForTesting(rows);
        if (!waitPainted(list, before))
            std::printf("no paint after a listing\n");
        firsts.push_back(t.nsecsElapsed() / 1e6);
    }
    std::printf("rows shown %d, derived %d\n", list->rows().rowCount(), list->rows().derivations());

    // Typing: each word's prefixes, then clearing, through the search field.
    auto *search = panel.browser()->findChild<QLineEdit *>(QStringLiteral("search"));
    std::vector<double> keys;
    for (const char *w : {"alpha", "第12", "golf.juliet", "1080"}) {
        QString typed;
        for (const QChar c : QString::fromUtf8(w)) {
            typed += c;
            const qint64 before = list->paints();
            QElapsedTimer t;
            t.start();
            search->setText(typed);
            emit search->textEdited(typed);
            waitPainted(list, before, 1000);
            keys.push_back(t.nsecsElapsed() / 1e6);
        }
        const qint64 before = list->paints();
        QElapsedTimer t;
        t.start();
        search->setText(QString());
        emit search->textEdited(QString());
        waitPainted(list, before, 1000);
        keys.push_back(t.nsecsElapsed() / 1e6);
    }

    // Toggling checkboxes of rows in view.
    std::vector<double> toggles;
    const QVector<QItem> videos = q.videos();
    for (int i = 0; i < 40; ++i) {
        const QItem &it = videos[i % 6];
        const qint64 before = list->paints();
        QElapsedTimer t;
        t.start();
        q.toggle(it);
        waitPainted(list, before, 1000);
        toggles.push_back(t.nsecsElapsed() / 1e6);
    }

    // The download list with 500 films, 50 of them with a registered job.
    for (int i = 0; i < 500; i += 10)
        q.job(*library.db().titles[i * 10].cloud);
    q.setModeForTesting(QMode::downloads);
    DownloadList *downloads = panel.downloads();
    std::vector<double> ticks;
    for (int i = 0; i < 30; ++i) {
        bool done = false;
        auto c = QObject::connect(downloads, &DownloadList::ticked, [&] { done = true; });
        downloads->tick();
        QElapsedTimer t;
        t.start();
        while (!done && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QObject::disconnect(c);
        if (i > 0) // the first tick shows every row for the first time
            ticks.push_back(downloads->lastTickMs());
    }
    std::printf("download rows %d\n", int(downloads->films().size()));

    // Memory: 100,000 rows listed and painted (scrolled through once in steps).
    q.setModeForTesting(QMode::drive);
    q.setRowsForTesting({});
    QCoreApplication::processEvents();
    const double rssEmpty = std::max(rssBefore, 0.0);
    const qint64 beforeFull = list->paints();
    q.setRowsForTesting(rowsOf(100000, QStringLiteral("m")));
    waitPainted(list, beforeFull, 5000);
    for (int step = 0; step < 50; ++step) {
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() * step / 49);
        const qint64 before = list->paints();
        waitPainted(list, before, 1000);
    }
    const double rssFull = rssMiB();

    benchFigure("drive_list_first_paint_10k_ms", median(firsts), "ms");
    benchFigure("drive_filter_p95_10k_ms", p95(keys), "ms");
    benchFigure("drive_toggle_p95_10k_ms", p95(toggles), "ms");
    benchFigure("downloads_tick_500_ms", p95(ticks), "ms");
    benchFigure("drive_list_rss_100k_mib", rssFull - rssEmpty, "MiB");
    q.shutdown(0);
    return 0;
}
