/* Stands in for SumatraPDF.exe in the Windows smoke test: takes its command line
 *   SumatraPDF.exe -print-to PRINTER -print-settings SETTINGS FILE
 * writes it (UTF-8, one argument a line) to FILE's folder as sumatra-args.txt, and prints FILE unchanged
 * through the Windows spooler (a RAW job named after FILE), which Wine hands to CUPS. */
#include <windows.h>
#include <winspool.h>

#include <stdio.h>
#include <wchar.h>

static int fail(const char* what) {
  fprintf(stderr, "SumatraPDF stand-in: %s failed (%lu)\n", what, GetLastError());
  return 1;
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 6 || wcscmp(argv[1], L"-print-to") != 0 || wcscmp(argv[3], L"-print-settings") != 0) {
    fprintf(stderr, "SumatraPDF stand-in: unexpected arguments\n");
    return 2;
  }
  const wchar_t* file = argv[5];
  wchar_t log_path[MAX_PATH];
  wcsncpy(log_path, file, MAX_PATH - 20);
  log_path[MAX_PATH - 20] = 0;
  wchar_t* slash = wcsrchr(log_path, L'\\');
  wcscpy(slash ? slash + 1 : log_path, L"sumatra-args.txt");
  FILE* log = _wfopen(log_path, L"wb");
  if (!log) return fail("writing sumatra-args.txt");
  for (int i = 1; i < argc; ++i) {
    char utf8[4 * MAX_PATH];
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8, sizeof utf8, NULL, NULL);
    fprintf(log, "%s\n", utf8);
  }
  fclose(log);

  FILE* in = _wfopen(file, L"rb");
  if (!in) return fail("opening the document");
  HANDLE printer;
  if (!OpenPrinterW(argv[2], &printer, NULL)) return fail("OpenPrinter");
  const wchar_t* name = wcsrchr(file, L'\\');
  DOC_INFO_1W doc = {(wchar_t*)(name ? name + 1 : file), NULL, L"RAW"};
  if (!StartDocPrinterW(printer, 1, (BYTE*)&doc)) return fail("StartDocPrinter");
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
    DWORD written = 0;
    if (!WritePrinter(printer, buffer, (DWORD)n, &written) || written != n) return fail("WritePrinter");
  }
  fclose(in);
  if (!EndDocPrinter(printer)) return fail("EndDocPrinter");
  ClosePrinter(printer);
  return 0;
}
