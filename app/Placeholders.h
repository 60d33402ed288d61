#pragma once
// Small stand-ins for the screens that other parts of the program provide, named
// and constructed the way the real ones are, so the shell's wiring stays when a
// real screen replaces its stand-in here (delete the class, include its header).
#include "app/About.h"
#include "app/Connect.h"
#include "app/Detail.h"
#include "app/EpisodeList.h"
#include "app/MediaSources.h"
#include "app/Options.h"
#include "app/QParallelPicker.h"
#include "app/Updates.h"
#include "drive/QDrive.h"
#include "library/Catalog.h"

#include <QDialog>
#include <QObject>
#include <QWidget>

class Library;

// The cloud page; the wall's whole detail pane while Library::destination is cloud,
// made when the page is entered and destroyed when it is left.
class QuarkPanel : public QWidget {
    Q_OBJECT
public:
    explicit QuarkPanel(Library &library, QWidget *parent = nullptr);
};

// The transfer banner in the wall's bottom inset, under both columns; empty unless
// a cloud film is being prepared or failed.
class TransferStatus : public QWidget {
    Q_OBJECT
public:
    explicit TransferStatus(Library &library, QWidget *parent = nullptr);
};
