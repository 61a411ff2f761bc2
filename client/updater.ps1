# Updater script placeholder
