#include <QtWidgets/QLabel>

#include "screenshots/ScreenshotPages.hpp"

namespace nimbra::screenshots {

std::unique_ptr<QWidget> makeReplyPage() { return std::make_unique<QLabel>(QStringLiteral("reply")); }

} // namespace nimbra::screenshots
