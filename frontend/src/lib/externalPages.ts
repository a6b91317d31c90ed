// Pages the settings dialog opens in the user's browser (the shell opens
// only http and https addresses).
export const DOWNLOAD_PAGE = 'https://github.com/ondrel/qorv/releases'
export const EXTENSION_PAGE = 'https://github.com/ondrel/qorv-extension/releases'
