#pragma once
// The subtitle controller of one player: finds, loads and remembers subtitles for
// the playing film. This build holds its interface and a body that does nothing:
// the online lookup arrives with the subtitle service.
#include "library/Catalog.h"
#include "player/Track.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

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

    // True once the user chose subtitles by hand; the automatic lookup then leaves
    // the current subtitle alone.
    bool manual() const { return manual_; }
    void setManual(bool manual);

    const QString &status() const { return status_; }
    bool busy() const { return busy_; }

    // Whether a lookup or install is running; the player's shutdown cancels it.
    bool activeTask() const { return activeTask_; }
    void cancelActiveTask();

    // Called when the owner's file has loaded. Records the owner and returns at
    // once; failures show only in status().
    void start(SubtitleHost &owner);
    SubtitleHost *owner() const;

signals:
    void changed();

private:
    bool manual_ = false;
    bool busy_ = false;
    bool activeTask_ = false;
    QString status_;
    QPointer<QObject> ownerObject_;
    SubtitleHost *owner_ = nullptr;
};
