#pragma once
// Configuration files (".007"): the 37 fields of a ViewerConfiguration in order, as UTF-8 text. Integers in
// decimal, strings between double quotes without escaping; fields are separated by a comma or a line end
// (CR LF, or LF alone), and the file ends with CR LF. No header, version or checksum. The writer puts the
// connection, the display flags, the log flags and the log settings on four lines. As nothing is escaped, a
// string holding a double quote cannot be stored: it is refused where it is entered and where a file is
// written, and a file with a quote inside an unquoted field is refused, so what was read can be saved.
#include <QString>
#include <optional>

#include "LoupeView/ViewerConfiguration.h"

namespace kel::view {

// Reads the file into *config. When the file is missing, short or garbled, *config is left unchanged and
// what is wrong comes back (naming the file and the field).
std::optional<QString> ReadConfiguration(const QString& path, ViewerConfiguration* config);
// Creates or truncates the file and writes the fields. What failed otherwise (a string field that cannot be
// stored: nothing is written).
std::optional<QString> WriteConfiguration(const QString& path, const ViewerConfiguration& config);

// The 16-bit field at the 1-based position in the file (how the column table names the columns' flags); null
// for a string field or a position past the last.
qint16* NumberField(ViewerConfiguration* config, int field);
qint16 NumberField(const ViewerConfiguration& config, int field);  // 0 where the other gives null
// Why the value of the field named cannot be stored (it holds a double quote), or nullopt.
std::optional<QString> UnstorableText(const QString& field, const QString& value);
// The first string field of the configuration that cannot be stored, as above.
std::optional<QString> ConfigurationRefusal(const ViewerConfiguration& config);

// The text both use, for tests and tools.
QString ConfigurationText(const ViewerConfiguration& config);
std::optional<QString> ParseConfiguration(const QString& text, ViewerConfiguration* config);

// The file dialogs' filter as written, and as Qt's dialogs take it.
inline const QString kConfigurationFilter =
    QStringLiteral("Trellis Configuration Files (*.007)|*.007|All Files (*.*)|*.*");
QString QtFilterOf(const QString& filter);
inline const QString kConfigurationExtension = QStringLiteral(".007");

}  // namespace kel::view
