#pragma once

// Process-wide pointers and flags, each set once during start-up.

#include <atomic>
#include <functional>

#include <QList>
#include <QString>

class QObject;
class QThread;
class TreeModel;
class ISync;
class IEngineSettings;

namespace Quorvel {

constexpr const char *kVersion = "v0.46";
constexpr const char *kProgramName = "Quorvel";

} // namespace Quorvel

// The one worker thread ("Quorvel worker thread"); set by generalInit.
extern QThread *workerThread;
// The sync model's root; set by the model step of generalInit.
extern TreeModel *treeModel;
// The transfer engine; set by the TreeModel constructor.
extern ISync *globalSync;
// The same engine as the settings model sees it; set and cleared with globalSync.
extern IEngineSettings *globalEngineSettings;
// True in the command-line mirror mode; set before the engine starts.
extern std::atomic<bool> mirrorMode;
// False when a finished mod's add-ons are not to be installed (a dedicated
// server has no TeamSpeak and no game client to install them into).
extern std::atomic<bool> addonInstallEnabled;

namespace Quorvel {

// The folder that holds the program's settings, the engine's files and the
// repositories file: the executable's folder. Tests give each process a
// temporary program folder of its own; production code never sets it.
QString programDir();
void setProgramDirForTests(const QString &dir);

// The model's mods as QObjects, so that the settings model can queue work on
// them without depending on the model. The model installs the provider.
using ModListProvider = std::function<QList<QObject *>()>;
void setModListProvider(ModListProvider provider);
QList<QObject *> modsOfModel();

} // namespace Quorvel
