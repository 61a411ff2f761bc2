#include "chat/chat_screen_state.h"
