// What a press meets (still.mjs) in the smallest window (860 x 560 of the page's pixels), the desktop's text at 125 %.
import { stillAt } from './still.mjs';

stillAt({ scale: 1.25 });
