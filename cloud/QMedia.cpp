#include "cloud/QMedia.h"
