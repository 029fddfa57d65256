/* The page's background colour (the body of src/page/index.html), for everything drawn
   before or around the page: the editor, the web view's frame and the WebKit helper, so
   the window never flashes another colour while the page loads. Plain C: the helper is a
   C program. A unit test checks the page's own stylesheet against it. */
#pragma once

enum { pageBackgroundRgb = 0x0B0C0E };
