#pragma once
// Notes for a person. A reader that refuses or stops on its source may leave one line saying
// why ("binary DXF is not read; save it as ASCII DXF"); a surface exporter leaves the number of
// faces or patches it wrote. The command line prints them; a batch run never looks at them, so
// they change nothing a job file sees.
#include <cstdint>
#include <string>

namespace rg {

void SetImportNote(const std::string& text);  // the last note set stands
const std::string& ImportNote();              // empty when none was set since the clear
void ClearImportNote();

// The texts the readers leave, built here so that each reader needs one call at its failing spot.
// A grid the relief cannot hold: the extent in mm, the steps asked for, the cells that gives.
std::string GridTooLargeNote(long double width, long double depth, float stepX, float stepY,
                             int64_t columns, int64_t rows);
// A refused BMP: the first `got` bytes of the file (the header and palette as read).
std::string BmpRefusalNote(const uint8_t* header, int32_t got);
// A refused PCX: the header's bits per pixel and planes and the image size.
std::string PcxRefusalNote(int32_t bitsPerPixel, int32_t planes, int32_t width, int32_t height);
// A mesh with nothing to lay a grid over: the faces read and the file's first bytes.
std::string MeshRefusalNote(const char* entity, int32_t recordsRead, const std::string& path);
// An NC word whose number cannot be read: the word from its letter to the next blank.
std::string NcWordNote(const char* line, size_t length, size_t letterAt);
// The line of the source the note is about, as the reader counted its lines (0: none).
void SetImportNoteLine(int64_t lineNumber);
int64_t ImportNoteLine();

void SetExportCount(int64_t count);  // faces (.STL, .DXF) or patches (.VDA, .VBI) written
int64_t ExportCount();               // -1 when no surface export ran since the clear
void ClearExportCount();

// The pause after a mesh or patch export holds the status display for a person to read. A front
// end without a status display turns it off; the job file's run keeps it.
void SetExportPauseHeld(bool held);
bool ExportPauseHeld();

}  // namespace rg
