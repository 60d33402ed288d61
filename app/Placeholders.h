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
#include "app/QuarkPanel.h"
#include "app/TransferStatus.h"
#include "app/Updates.h"
#include "drive/QDrive.h"
#include "library/Catalog.h"

#include <QDialog>
#include <QObject>
#include <QWidget>

class Library;

