/* A program made of every object of one layer and of the layers below it:
   it links only when no object calls into a layer above. */
int main(void)
{
    return 0;
}
