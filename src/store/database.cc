#include "store/database.h"

const Database* OldDatabase = nullptr;
const Database* NewDatabase = nullptr;
