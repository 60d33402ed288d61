#pragma once
// The download parallelism of cloud films: automatic or a fixed 8, 16 or 32
// piece requests at a time, stored as "quarkParallelism". Shown in the settings'
// drive section and above the download list; every picker follows the store, so
// a change made in one shows in the others.
#include <QWidget>

#include <array>

class QAbstractButton;

class QParallelPicker : public QWidget {
    Q_OBJECT
public:
    explicit QParallelPicker(QWidget *parent = nullptr);

    // The segment of a stored value: "自动" for 0, else the value and " 路".
    static QString label(int value);

private:
    void load();

    std::array<QAbstractButton *, 4> segments_{};
};
