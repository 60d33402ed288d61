#include "app/Placeholders.h"
