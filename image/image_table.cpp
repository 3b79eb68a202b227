#include "image/image_table.h"

// Zero-initialised static storage: all entries 0 and RecordCount 0 before main runs.
ImageTableData ImageTable;
