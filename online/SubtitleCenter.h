#pragma once
// The subtitle controller of one player: at file load it picks a subtitle in the
// preferred language (a track of the file, the remembered online subtitle, or an
// automatic online lookup), and it runs the lookups and installs the subtitle
// panel asks for. Main thread only; the network work runs in the online client.
#include "library/Catalog.h"
#include "online/Online.h"
#include "online/SubFile.h"
#include "online/Track.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

// What the centre needs from the player that owns it. The player implements it;
// the centre holds its owner weakly through ownerObject().
class SubtitleHost {
public:
    virtual ~SubtitleHost() = default;
    virtual QObject *ownerObject() = 0;
    virtual const Film &film() const = 0;
    virtual const QVector<Track> &tracks() const = 0;
    virtual void command(const QStringList &args) = 0;
    virtual void set(const QString &property, const QString &value) = 0;
};

class SubtitleCenter : public QObject {
    Q_OBJECT
public:
    explicit SubtitleCenter(QObject *parent = nullptr);
    ~SubtitleCenter() override;

    // Published; changed() follows every write.
    const QVector<SubFile> &options() const { return options_; }
    const QString &status() const { return status_; }
    bool busy() const { return busy_; }
    const std::optional<Listing> &matched() const { return matched_; }
    const QVector<Listing> &suggestions() const { return suggestions_; }
    const std::optional<QString> &chosen() const { return chosen_; }

    // True once the user chose subtitles by hand; automatic runs then still list
    // versions but load none.
    bool manual() const { return manual_; }
    void setManual(bool manual);

    // Whether a lookup or install has been started and not yet replaced; the
    // player's shutdown cancels it. Replacing a run never cancels the old one.
    bool activeTask() const { return active_.has_value(); }
    void cancelActiveTask();

    // Called when the owner's file has loaded, after its tracks were listed.
    // Returns at once; a lookup it starts runs on its own.
    void start(SubtitleHost &owner);
    // The owner while it lives, else null.
    SubtitleHost *owner() const;

    // Finds the film's catalog entry (`item`, else the stored match, else a
    // search), lists its subtitle versions and, for an automatic run, installs
    // the best one in the preferred language. Ignored while busy or ownerless.
    void lookup(bool automatic, std::optional<Listing> item = std::nullopt);
    // Downloads `file` in the language `output` and loads it into the owner.
    QCoro::Task<> install(SubFile file, QString output, bool automatic);
    // The user's pick of a version in `lang`. Ignored while busy.
    void select(const SubFile &file, const QString &lang);

    // The candidate an automatic run loads for the preferred language, or none.
    static std::optional<SubFile> autoPick(const QVector<SubFile> &ranked, const QString &lang);
    // Where the choice of one film and language is remembered.
    static QString memoryKey(const Film &film, const QString &lang);
    // Whether `name` is a file name the centre itself writes into Subs/.
    static bool cacheName(const QString &name);
    // The text shown for a failure.
    static QString describe(std::exception_ptr error);

signals:
    void changed();

private:
    struct Run {
        quint64 serial = 0;
        OnlineCancel cancel;
    };

    Run begin();
    QCoro::Task<> runLookup(bool automatic, std::optional<Listing> item, Film film, QString lang, Run run);
    QCoro::Task<> runSelect(SubFile file, QString lang, Run run);
    // The end of a lookup or a selection: its failure shown, the centre free again.
    void finish(const Run &run, std::exception_ptr failure);
    QCoro::Task<> installIn(SubFile file, QString output, bool automatic, OnlineCancel cancel);
    bool ownerIsCurrent() const;
    void setStatus(const QString &status);
    void setBusy(bool busy);

    QVector<SubFile> options_;
    QString status_;
    bool busy_ = false;
    std::optional<Listing> matched_;
    QVector<Listing> suggestions_;
    std::optional<QString> chosen_;
    std::optional<Run> active_;
    quint64 serial_ = 0;
    QPointer<QObject> ownerObject_;
    SubtitleHost *owner_ = nullptr;
    bool manual_ = false;
};
