#pragma once
// The display name a monitor is bound by, "KelLoupe://SERVER/SOURCE[,OPTIONS]", and which server and source
// names it can carry: the monitor splits the name at its first "," (the options: record or play back) and the
// head at its first "/", so a "," in either name or a "/" in the server would change what is bound.
#include <QString>
#include <optional>

namespace kel::view {

// Longer names are refused where they are entered (the dialogs take no more) and where they are read.
inline constexpr int kMaxConnectionNameLength = 256;

// Why the server or source cannot be bound as given, else nothing. An empty server is the local one.
std::optional<QString> ConnectionNameProblem(const QString& server, const QString& source);
// suffix is the monitor's options with their leading ",", or empty.
QString MonitorDisplayName(const QString& server, const QString& source, const QString& suffix);

// Text of unbounded length cut to a size a message box shows at once, with "..." where it was cut.
QString Elided(const QString& text, qsizetype maxLength = 200);

}  // namespace kel::view
