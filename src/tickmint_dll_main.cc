// The DLL's entry point on Windows. It pins the DLL on load, so that no
// FreeLibrary unloads it before the process ends: the process-wide
// generator, its worker id and its last tick live in the DLL, and a DLL
// loaded afresh would start a second generator that repeats identifiers.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE dll, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    // Takes the loader lock that this thread already holds; loads nothing.
    HMODULE pinned = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(dll), &pinned);
  }
  return TRUE;
}
