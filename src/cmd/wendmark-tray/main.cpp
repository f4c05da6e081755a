// wendmark-tray: the agent's state in the notification area, read from the status file. On
// Windows a GUI program (no console window opens with it); mingw-w64's start-up calls main there
// too.

#include "tray/tray_app.hpp"

int main() { return wm::tray::RunTrayProgram(); }
