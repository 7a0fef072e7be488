/*
 * Reads what a real X server displays and compares it with Qt's own drawing. GrabXServerScreen
 * finds xwd on the PATH, dumps the root window into a temporary file, reads it back and passes the
 * bytes to DecodeXwd, which checks the header and converts true-colour pixels to an RGB32 image
 * through the dump's colour masks. RowShownOnScreen renders a label itself, maps it to global
 * coordinates and compares it pixel by pixel with the same spot of the decoded screen.
 */
#include "x_screen.h"

#include <QFile>
#include <QtEndian>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/process.h"

namespace guitest {

namespace {
// Header fields are 32-bit big-endian; the caller keeps offset + 4 within the dump.
uint32_t Be32(const QByteArray& b, int offset) {
  return qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(b.constData()) + offset);
}

// Counts trailing zero bits, e.g. 0x00ff0000 gives 16; a zero mask gives 0.
int ShiftOf(uint32_t mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1u) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// Scales the masked field to 0..255: a 5-bit field at 31 gives 31 * 255 / 31 = 255; mask 0xff0000
// on pixel 0x123456 gives 0x12 = 18.
int Channel(uint32_t pixel, uint32_t mask) {
  const uint32_t v = (pixel & mask) >> ShiftOf(mask);
  const uint32_t max = mask >> ShiftOf(mask);
  return max == 0 ? 0 : static_cast<int>(v * 255 / max);
}
}  // namespace

QImage DecodeXwd(const QByteArray& dump) {
  constexpr int kHeaderFields = 25;
  // 25 fields of 4 bytes make 100 bytes, enough for every fixed offset read below.
  if (dump.size() < kHeaderFields * 4) return {};
  const uint32_t headerSize = Be32(dump, 0);
  const uint32_t version = Be32(dump, 4);
  const uint32_t format = Be32(dump, 8);  // 2: ZPixmap
  const int width = static_cast<int>(Be32(dump, 16));
  const int height = static_cast<int>(Be32(dump, 20));
  const uint32_t byteOrder = Be32(dump, 28);  // 0: least significant byte first
  const uint32_t bitsPerPixel = Be32(dump, 44);
  const uint32_t bytesPerLine = Be32(dump, 48);
  const uint32_t redMask = Be32(dump, 56);
  const uint32_t greenMask = Be32(dump, 60);
  const uint32_t blueMask = Be32(dump, 64);
  const uint32_t colours = Be32(dump, 76);
  if (version != 7 || format != 2 || (bitsPerPixel != 32 && bitsPerPixel != 24) || width <= 0 ||
      height <= 0 || headerSize < kHeaderFields * 4) {
    return {};
  }
  // Pixels follow the header and the colour map of 12 bytes per entry; 64-bit arithmetic keeps the
  // size check from overflowing.
  const qint64 start = static_cast<qint64>(headerSize) + static_cast<qint64>(colours) * 12;
  if (start + static_cast<qint64>(bytesPerLine) * height > dump.size()) return {};
  const int bytes = static_cast<int>(bitsPerPixel / 8);
  QImage image(width, height, QImage::Format_RGB32);
  const auto* data = reinterpret_cast<const uchar*>(dump.constData()) + start;
  for (int y = 0; y < height; ++y) {
    const uchar* line = data + static_cast<qint64>(y) * bytesPerLine;
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const uchar* p = line + x * bytes;
      uint32_t pixel = 0;
      for (int i = 0; i < bytes; ++i) {
        // With byteOrder 0 the bytes 56 34 12 00 assemble to 0x00123456; otherwise to 0x56341200.
        const int shift = byteOrder == 0 ? 8 * i : 8 * (bytes - 1 - i);
        pixel |= static_cast<uint32_t>(p[i]) << shift;
      }
      out[x] = qRgb(Channel(pixel, redMask), Channel(pixel, greenMask), Channel(pixel, blueMask));
    }
  }
  return image;
}

QImage GrabXServerScreen(std::string* error) {
  // xwd from the PATH, started through the platform layer (a fork that ThreadSanitizer
  // follows), writing its dump into a file of its own.
  std::string xwd;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // Running to start == size includes the last entry; empty entries such as in "/a::/b" are
  // skipped, and the first match is kept.
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / "xwd";
    if (xwd.empty() && end > start && std::filesystem::exists(candidate)) xwd = candidate.string();
    start = end + 1;
  }
  if (xwd.empty()) {
    *error = "xwd is not installed";
    return {};
  }
  char name[] = "/tmp/corvane-xwd-XXXXXX";
  // mkstemp creates the file so the name is reserved; it is closed because xwd writes it through
  // -out.
  const int fd = ::mkstemp(name);
  if (fd < 0) {
    *error = "no temporary file for the dump";
    return {};
  }
  ::close(fd);
  std::unique_ptr<plat::Process> process;
  int code = -1;
  // Counts as run only when the start succeeds, the process ends within 20 seconds and exits 0.
  const bool ran = plat::Process::start({xwd, "-root", "-silent", "-out", name},
                                        plat::StartOptions{}, &process) == 0 &&
                   process->wait(20000, &code) && code == 0;
  QFile file(QString::fromLocal8Bit(name));
  QByteArray dump;
  if (ran && file.open(QIODevice::ReadOnly)) dump = file.readAll();
  // The file is removed whether or not it was read.
  file.remove();
  if (!ran) {
    *error = "xwd failed";
    return {};
  }
  QImage image = DecodeXwd(dump);
  if (image.isNull()) *error = "xwd's dump could not be decoded";
  return image;
}

bool RowShownOnScreen(const QImage& screen, QLabel* row, std::string* why) {
  const QImage reference = row->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QPoint origin = row->mapToGlobal(QPoint(0, 0));
  // A rendering of another width than the label means a pixel ratio other than 1, so positions
  // would not line up.
  if (reference.isNull() || reference.width() != row->width()) {
    *why = "no rendering of the row at one pixel per unit";
    return false;
  }
  // Global coordinates are used directly as screen-image coordinates.
  if (!screen.rect().contains(QRect(origin, reference.size()))) {
    *why = "the row lies outside the screen";
    return false;
  }
  // The bottom-right pixel of the rendering is taken as its background colour.
  const QRgb background = reference.pixel(reference.width() - 1, reference.height() - 1);
  int ink = 0;
  int screenInk = 0;
  int differ = 0;
  for (int y = 0; y < reference.height(); ++y) {
    for (int x = 0; x < reference.width(); ++x) {
      const QRgb want = reference.pixel(x, y);
      const QRgb got = screen.pixel(origin.x() + x, origin.y() + y);
      if (want != background) ++ink;
      if (got != background) ++screenInk;
      const int d = std::abs(qRed(want) - qRed(got)) + std::abs(qGreen(want) - qGreen(got)) +
                    std::abs(qBlue(want) - qBlue(got));
      // A summed channel difference above 24 counts as a differing pixel.
      if (d > 24) ++differ;
    }
  }
  const int total = reference.width() * reference.height();
  *why = "ink " + std::to_string(ink) + ", ink on screen " + std::to_string(screenInk) +
         ", differing pixels " + std::to_string(differ) + " of " + std::to_string(total);
  // Both renderings need over 20 ink pixels and under 2% differing: a 200x20 row of 4000 pixels
  // passes with 79 (3950 < 4000) but not 80; an empty row has no ink and fails.
  return ink > 20 && screenInk > 20 && differ * 50 < total;
}

}  // namespace guitest
