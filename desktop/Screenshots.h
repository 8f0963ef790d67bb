// The screenshot tour of the desktop program: every tab and both dialogs, one PNG each.
#pragma once

#include <QString>

namespace tessel {

class TfrmMain;

// Waits (at most 15 s) until AWindow's server listens, then shows every main tab, every settings
// tab, the connection editor (both tabs) and the about box in turn and writes each as a PNG into
// AFolder (created when missing). Returns the number of pictures that could not be written.
int RunScreenshotTour(TfrmMain& AWindow, const QString& AFolder);

}  // namespace tessel
