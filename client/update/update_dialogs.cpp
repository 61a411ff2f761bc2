#include "update/update_dialogs.h"
