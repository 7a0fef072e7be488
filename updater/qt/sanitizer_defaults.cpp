// Sanitizer defaults of every program that runs Qt's widgets (Corvane and its GUI tests),
// compiled into each of them.
//
// ThreadSanitizer: Qt's libraries are not built with it and their own locks (futexes) are
// invisible to it, so what Qt guards with them (its posted-event list, grown in the posting
// thread and read in the receiving one; its thread pool) looks like races. The heap and
// memory calls made from inside Qt are therefore not watched. Our own code passes nothing
// of Qt between threads: a wake-up is a queued call by name, made and freed inside Qt, and
// every hand-over of ours goes through std::mutex and stays checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libQt6XcbQpa.so.6\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libxcb.so.1\n"
         "called_from_lib:libX11.so.6\n"
         // Xlib and its extensions lock through their own hooks (a display lock left
         // held at exit, unlocks TSan cannot pair).
         "mutex:libX\n"
         // glibc hands the dynamic TLS block of a loaded library (the link library's
         // thread-exit notice) from an ended thread to a new one inside its own,
         // uninstrumented thread cache.
         "race:*dl_deallocate_tls*\n"
         "race:*allocate_dtv_entry*\n";
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// Libraries of the desktop that Qt's xcb platform loads keep some memory until the
// process ends (D-Bus for the desktop theme, fontconfig's caches); they are not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:libfontconfig.so\n";
}
#endif
