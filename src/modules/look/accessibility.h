#pragma once

class QWidget;

namespace lumora {

// Makes every window of the application usable by keyboard and by screen
// readers. Once per application; later calls do nothing:
//  - a button that shows only an icon is named, for assistive technology, by
//    its tooltip, and follows the tooltip whenever it changes;
//  - Return and Enter press a focused button, as Space does (Qt leaves them to
//    dialogs' default buttons).
void enable_accessibility();

}  // namespace lumora
